// The namespace helper, checked from inside the namespace it makes. A binary
// of its own: the process stays in the namespace after the first test.
#include "support/netns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

namespace {

int udp_socket_connected_to(const char *address, int *error) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(9);
    ::inet_pton(AF_INET, address, &peer.sin_addr);
    *error = ::connect(fd, reinterpret_cast<sockaddr *>(&peer), sizeof peer) == 0 ? 0 : errno;
    return fd;
}

bool can_bind(const char *address) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &local.sin_addr);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) == 0;
    ::close(fd);
    return bound;
}

TEST(PrivateNetworkNamespace, HasLoopbackAndTheAddedAddressesAndNoRouteOut) {
    const std::string reason = test_support::enter_private_network_namespace({"192.168.0.16", "10.11.12.13"});
    if (!reason.empty()) GTEST_SKIP() << reason;

    EXPECT_TRUE(can_bind("127.0.0.1"));
    EXPECT_TRUE(can_bind("192.168.0.16"));
    EXPECT_TRUE(can_bind("10.11.12.13"));
    EXPECT_FALSE(can_bind("192.168.0.17"));

    // Only lo exists, so an address that is not on it has no route at all.
    int error = 0;
    const int fd = udp_socket_connected_to("192.168.0.17", &error);
    EXPECT_EQ(error, ENETUNREACH);
    ::close(fd);
}

TEST(PrivateNetworkNamespace, RefusesAnAddressThatIsNotIpv4) {
    const std::string reason = test_support::enter_private_network_namespace({"not-an-address"});
    if (reason.rfind("cannot make", 0) == 0) GTEST_SKIP() << reason;
    EXPECT_NE(reason.find("not-an-address"), std::string::npos) << reason;
}

}  // namespace
