#include "sock_mock.h"

#include <cstdlib>

namespace {
SockMock *current = nullptr;

SockMock &mock() {
    if (current == nullptr) {
        ADD_FAILURE() << "socket layer called with no SockMock installed";
        std::abort();
    }
    return *current;
}

Bytes copy_of(const void *buf, int len) {
    const auto *bytes = static_cast<const uint8_t *>(buf);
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
int sock_wait_readable(sock_header *const *socks, int count, float timeout, sock_readiness *entries) {
    return mock().wait_readable(socks, count, timeout, entries);
}
}
