/*
 * Defines the C socket functions that the code under test links against and turns each call into a
 * call on the SockMock registered at that moment. The mock's constructor stores its address in a
 * file-level pointer and its destructor clears it, so a test creates its mock before the first
 * socket call and keeps one alive until the last.
 */
#include "sock_mock.h"

#include <cstdlib>

namespace {
SockMock *current = nullptr;

SockMock &mock() {
    // The failure is recorded first so that the log says why; the abort follows because there is
    // no object to return a reference to.
    if (current == nullptr) {
        ADD_FAILURE() << "socket layer called with no SockMock installed";
        std::abort();
    }
    return *current;
}

Bytes copy_of(const void *buf, int len) {
    const auto *bytes = static_cast<const uint8_t *>(buf);
    // With len zero or negative, buf is not read and the vector is empty. The caller still
    // forwards len itself, so an expectation sees -1 as -1.
    return len > 0 ? Bytes(bytes, bytes + len) : Bytes();
}
}  // namespace

SockMock::SockMock() { current = this; }
SockMock::~SockMock() { current = nullptr; }

extern "C" {
int sock_open(sock_header *sock, char *ip_address, int port) { return mock().open(sock, ip_address, port); }
int sock_connect_udp(sock_header *sock) { return mock().connect_udp(sock); }
int sock_connect_tcp(sock_header *sock) { return mock().connect_tcp(sock); }
int sock_write(sock_header *sock, const void *buf, int len) { return mock().write(sock, copy_of(buf, len), len); }
int sock_write_all(sock_header *sock, const void *buf, int len) {
    return mock().write_all(sock, copy_of(buf, len), len);
}
int sock_read(sock_header *sock, void *buf, int len) { return mock().read(sock, buf, len); }
int sock_read_all(sock_header *sock, void *buf, int len) { return mock().read_all(sock, buf, len); }
int sock_disconnect(sock_header *sock) { return mock().disconnect(sock); }
int sock_close(sock_header *sock) { return mock().close(sock); }

sock_group *sock_group_open(int capacity, int max_reply) { return mock().group_open(capacity, max_reply); }
int sock_group_add(sock_group *group, const sock_header *conn) { return mock().group_add(group, conn); }
int sock_group_send(sock_group *group, sock_exchange *const *exchanges, int count, float timeout_seconds) {
    return mock().group_send(group, exchanges, count, timeout_seconds);
}
int sock_group_receive(sock_group *group, float timeout_seconds, sock_exchange **done, int room) {
    return mock().group_receive(group, timeout_seconds, done, room);
}
int sock_group_abandon(sock_group *group) { return mock().group_abandon(group); }
int sock_group_in_flight(const sock_group *group) { return mock().group_in_flight(group); }
void sock_group_close(sock_group *group) { mock().group_close(group); }
}
