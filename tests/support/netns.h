// Private network namespaces for tests that need addresses other than the
// host's, or that must be sure no packet leaves the machine.
//
// enter_private_network_namespace() moves the WHOLE calling process, for the
// rest of its life, into a fresh network namespace: only a loopback device
// exists, it is brought up (so 127.0.0.1 works) and every address in
// `loopback_addresses` is added to it as a /32. Nothing sent from inside can
// reach the host's networks.
//
//   - As root it unshares the network namespace alone; otherwise (or when that
//     is refused) it first unshares a user namespace in which the caller is
//     root, so an unprivileged user with user namespaces enabled gets one too.
//   - The kernel only lets a single-threaded process unshare a user
//     namespace: call it before any thread starts (first thing in main, or in
//     a test body of a binary that starts no threads before it).
//   - Sockets opened before the call stay in the old namespace.
//
// Typical use, one test binary of its own because the move is for good: a
// fixture derived from PrivateNetworkNamespaceTest (below), or by hand
//
//   const std::string reason = test_support::enter_private_network_namespace({"192.168.0.16"});
//   if (!reason.empty()) GTEST_SKIP() << reason;
#ifndef TESTS_SUPPORT_NETNS_H
#define TESTS_SUPPORT_NETNS_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace test_support {

// Returns "" once the process is inside the new namespace with lo up and the
// addresses added; otherwise a sentence saying why not (suitable for
// GTEST_SKIP). After a failure the process may already be in a new namespace
// without all addresses; treat it as unusable for network tests.
[[nodiscard]] std::string enter_private_network_namespace(const std::vector<std::string> &loopback_addresses = {});

// The one move of this process into a private namespace: the first call makes
// it (with loopback_addresses), every later call returns the first one's
// result and ignores its argument.
const std::string &private_network_namespace(const std::vector<std::string> &loopback_addresses = {});

// Fixture for a test binary whose tests run inside one private network
// namespace. The first test to set up moves the process, so no thread may
// start before it (start emulators in the test body or in SetUp after this
// one's). Without a namespace every test is skipped with the reason.
class PrivateNetworkNamespaceTest : public testing::Test {
protected:
    void SetUp() override {
        const std::string &reason = private_network_namespace(loopback_addresses());
        if (!reason.empty()) GTEST_SKIP() << reason;
    }
    // The addresses lo gets besides 127.0.0.1.
    virtual std::vector<std::string> loopback_addresses() const { return {}; }
};

}  // namespace test_support

#endif  // TESTS_SUPPORT_NETNS_H
