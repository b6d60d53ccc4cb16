// scripts/portprobe-netns.sh: runs portprobe against the emulator program in
// a namespace of its own, and refuses wherever that cannot be made sure.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "support/case_name.h"
#include "support/child_process.h"
#include "support/netns.h"

namespace {

using test_support::PrintTo;
using testing::HasSubstr;

test_support::ProgramRun run_script(const std::vector<std::string> &arguments) {
    std::vector<std::string> script_and_arguments = {PORTPROBE_NETNS_SCRIPT};
    script_and_arguments.insert(script_and_arguments.end(), arguments.begin(), arguments.end());
    return test_support::run_program("/bin/sh", script_and_arguments);
}

std::string current_network_namespace() {
    char link[PATH_MAX] = {};
    const ssize_t length = ::readlink("/proc/self/ns/net", link, sizeof link - 1);
    return length > 0 ? std::string(link, static_cast<std::size_t>(length)) : "";
}

TEST(PortprobeNetnsScript, RunsPortprobeAgainstTheEmulatorInAFreshNamespace) {
    const auto run = run_script({PORTPROBE_PROGRAM, EMULATOR_PROGRAM});
    if (run.exit_status == 3 && run.err.find("cannot make a private network namespace") != std::string::npos)
        GTEST_SKIP() << run.err;
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.out,
              "Lenght of written data  = 8    Length of Actual written data = 8\n"
              "actual length of data in short word = 500\n"
              "Actual length of read data in byte = 1000\n");
    EXPECT_EQ(run.err, "");
}

struct UsageCase {
    const char *name;
    std::vector<std::string> arguments;
    const char *expected_err;
};

const UsageCase kUsageCases[] = {
    {"no arguments", {}, "usage: "},
    {"three arguments", {"a", "b", "c"}, "usage: "},
    {"build directory without the programs",
     {"/nonexistent"},
     "no portprobe program at /nonexistent/portprobe/portprobe"},
    {"emulator missing", {PORTPROBE_PROGRAM, "/nonexistent/emulator"}, "no emulator program at /nonexistent/emulator"},
};

class PortprobeNetnsScriptUsage : public testing::TestWithParam<UsageCase> {};

TEST_P(PortprobeNetnsScriptUsage, IsRefused) {
    const UsageCase &c = GetParam();
    const auto run = run_script(c.arguments);
    EXPECT_EQ(run.exit_status, 2);
    EXPECT_THAT(run.err, HasSubstr(c.expected_err));
    EXPECT_EQ(run.out, "");
}

INSTANTIATE_TEST_SUITE_P(Cases, PortprobeNetnsScriptUsage, testing::ValuesIn(kUsageCases), test_support::CaseName());

// The part that runs inside must notice that it is still in its caller's
// namespace. Tried from inside a namespace of the test's own, so that even a
// broken guard could not touch the host's network.
TEST(PortprobeNetnsScript, InsidePartRefusesTheCallersNamespace) {
    const std::string reason = test_support::enter_private_network_namespace();
    if (!reason.empty()) GTEST_SKIP() << reason;
    const auto run = run_script({"--inside", current_network_namespace(), PORTPROBE_PROGRAM, EMULATOR_PROGRAM});
    EXPECT_EQ(run.exit_status, 3);
    EXPECT_THAT(run.err, HasSubstr("still in the caller's network namespace; portprobe not run"));
    EXPECT_EQ(run.out, "");
}

}  // namespace
