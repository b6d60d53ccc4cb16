// Late replies when local ports are scarce. Inside a private network
// namespace the ephemeral port range is narrowed to 100 ports, so a socket
// opened after a time-out often gets a port an earlier socket used; every
// reply comes 150 ms late, long after the 10 ms time-out. A late reply must
// never be taken as the reply to a later request: every read times out.
//
// A binary of its own: the namespace is entered for the rest of the process,
// before any thread starts.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "reply_script_peer.h"
#include "sock.h"
#include "support/netns.h"

namespace {

using namespace std::chrono_literals;

char kLoopback[] = "127.0.0.1";
constexpr const char *kNarrowRange = "40000 40099";
constexpr uint16_t kPeerPort = 39000;  // below the range, so the peer holds none of its ports

std::string write_sysctl(const char *path, const std::string &value) {
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return std::string("cannot open ") + path;
    const bool written = write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
    close(fd);
    return written ? "" : std::string("cannot write ") + path;
}

TEST(LateRepliesWithFewPorts, NoneIsEverTakenForALaterRequest) {
    const std::string reason = test_support::enter_private_network_namespace();
    if (!reason.empty()) GTEST_SKIP() << reason;
    const std::string narrowed = write_sysctl("/proc/sys/net/ipv4/ip_local_port_range", kNarrowRange);
    if (!narrowed.empty()) GTEST_SKIP() << narrowed << " inside the namespace";

    reply_script::Peer peer([](uint64_t) { return reply_script::Answer{.delay = 150ms}; }, kPeerPort);
    ASSERT_TRUE(peer.bound());
    sock_header sock{};
    ASSERT_EQ(sock_open(&sock, kLoopback, kPeerPort), 0);
    sock.timeout = 0.010f;
    ASSERT_EQ(sock_connect_udp(&sock), 0);
    int taken = 0;
    std::string first;
    for (int i = 0; i < 500; ++i) {
        const std::string request = "read " + std::to_string(i);
        ASSERT_EQ(sock_write(&sock, request.data(), static_cast<int>(request.size())), static_cast<int>(request.size()))
            << "errno " << errno;
        char buf[64];
        const int status = sock_read(&sock, buf, sizeof buf);
        if (status >= 0 && taken++ == 0)
            first = "read " + std::to_string(i) + " took \"" + std::string(buf, status) + "\"";
        if (status < 0) {
            ASSERT_EQ(status, SOCK_TIMEOUT) << "errno " << errno;
        }
    }
    sock_close(&sock);
    EXPECT_EQ(taken, 0) << first;
}

}  // namespace
