// A write to a loopback port from the ephemeral range that nothing holds must
// fail, however often it is tried. Inside a private network namespace of its
// own (a binary of its own, since the process moves into it for good): on the
// host, another test's emulator may be given that very port meanwhile and
// would receive the writes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "riltobcp.h"
#include "support/bus_connection.h"
#include "support/netns.h"

namespace {

constexpr float kPatientTimeout = 5.0f;  // for exchanges meant to succeed, also on a slow sanitised machine

class FreeLocalPort : public test_support::PrivateNetworkNamespaceTest {};

// Nothing listens on a local port from the ephemeral range. Now and then the
// kernel gives the client's own socket that very port as its local port; the
// socket is then connected to itself, and without care it reads its own
// request back as the module's reply, so a write "succeeds" with no module
// there. About one connect in 25,000 does this, hence the many cycles.
TEST_F(FreeLocalPort, IsNeverTakenForAModule) {
    constexpr int kCycles = 100000;
    // A port from the ephemeral range that nothing holds any more.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size), 0);
    ::close(fd);
    const uint16_t port = ntohs(address.sin_port);

    int successes = 0;
    for (int cycle = 0; cycle < kCycles && successes == 0; ++cycle) {
        test_support::BusConnection connection(port, 4, kPatientTimeout);
        uint8_t data[4] = {1, 2, 3, 4};
        int retlen = -1;
        const int status = riltobcp_write_registers(connection.get(), 0x10, data, 4, &retlen);
        if (status >= 0) {
            ++successes;
            ADD_FAILURE() << "cycle " << cycle << ": a write to port " << port << ", where nothing listens, gave "
                          << status << " with a reply of command " << std::hex
                          << int{connection.get()->recv_header.command};
        }
    }
}

}  // namespace
