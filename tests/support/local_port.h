// The local port a socket is bound to, in host order (0 when it has none or
// the kernel cannot say), for tests that bind to port 0 and tell a peer where
// they are.
#ifndef TESTS_SUPPORT_LOCAL_PORT_H
#define TESTS_SUPPORT_LOCAL_PORT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

namespace test_support {

inline uint16_t local_port(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) return 0;
    return ntohs(addr.sin_port);
}

}  // namespace test_support

#endif
