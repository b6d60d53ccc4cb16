// A scripted stand-in for the socket layer, linked in place of the real one.
// Each sock_* and sock_group_* function forwards to the SockMock installed by
// the test; the bytes a send is given are passed on as a vector, so
// expectations can name them exactly, and FillReply places a scripted reply
// into a receive buffer.
#ifndef TESTS_STUBS_SOCK_MOCK_H
#define TESTS_STUBS_SOCK_MOCK_H

#include <gmock/gmock.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "sock.h"
#include "sock_group.h"

using Bytes = std::vector<uint8_t>;

class SockMock {
public:
    SockMock();
    ~SockMock();

    MOCK_METHOD(int, open, (sock_header * sock, char *ip_address, int port));
    MOCK_METHOD(int, connect_udp, (sock_header * sock));
    MOCK_METHOD(int, connect_tcp, (sock_header * sock));
    MOCK_METHOD(int, write, (sock_header * sock, Bytes bytes, int len));
    MOCK_METHOD(int, write_all, (sock_header * sock, Bytes bytes, int len));
    MOCK_METHOD(int, read, (sock_header * sock, void *buf, int len));
    MOCK_METHOD(int, read_all, (sock_header * sock, void *buf, int len));
    MOCK_METHOD(int, disconnect, (sock_header * sock));
    MOCK_METHOD(int, close, (sock_header * sock));

    MOCK_METHOD(sock_group *, group_open, (int capacity, int max_reply));
    MOCK_METHOD(int, group_add, (sock_group * group, const sock_header *conn));
    MOCK_METHOD(int, group_send, (sock_group * group, sock_exchange *const *exchanges, int count, float timeout));
    MOCK_METHOD(int, group_receive, (sock_group * group, float timeout, sock_exchange **done, int room));
    MOCK_METHOD(int, group_abandon, (sock_group * group));
    MOCK_METHOD(int, group_in_flight, (const sock_group *group));
    MOCK_METHOD(void, group_close, (sock_group * group));
};

// Action for read/read_all: copies reply into the buffer (at most len bytes)
// and returns result.
ACTION_P2(FillReply, reply, result) {
    const size_t room = static_cast<size_t>(std::get<2>(args));
    std::memcpy(std::get<1>(args), reply.data(), reply.size() < room ? reply.size() : room);
    return result;
}

#endif
