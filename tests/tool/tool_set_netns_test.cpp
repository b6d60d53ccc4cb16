// riltobcp-reg set on its default port, 4660 (the one write_module_register
// uses): the real program against the emulator on that port, inside a
// private network namespace so the port collides with nothing on the host
// and no datagram leaves the test. Its reply is checked as on any other port.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <unistd.h>

#include "emulator.h"
#include "support/child_process.h"
#include "support/netns.h"

namespace {

using testing::ElementsAre;
using testing::HasSubstr;

constexpr uint16_t kModulePort = 4660;

// The move is for good and needs a single-threaded process, so the first test
// makes it before any emulator thread exists.
class SetOnTheFixedPort : public test_support::PrivateNetworkNamespaceTest {
protected:
    void SetUp() override {
        PrivateNetworkNamespaceTest::SetUp();
        if (IsSkipped()) return;
        char path[] = "/tmp/riltobcp-reg-netns-XXXXXX";
        const int fd = ::mkstemp(path);
        ASSERT_GE(fd, 0);
        ::close(fd);
        map_path_ = path;
        std::ofstream(map_path_) << "threshold 0x0010 2 rw\nmode 0x0012 1 rw\n";
        emu::Options options;
        options.port = kModulePort;
        module_ = std::make_unique<emu::Emulator>(options);
    }

    void TearDown() override {
        if (!map_path_.empty()) std::remove(map_path_.c_str());
    }

    test_support::ProgramRun tool(std::vector<std::string> arguments) const {
        arguments.insert(arguments.begin(), {"--map", map_path_});
        return test_support::run_program(RILTOBCP_REG_PROGRAM, arguments);
    }

    std::string map_path_;
    std::unique_ptr<emu::Emulator> module_;
};

TEST_F(SetOnTheFixedPort, WritesOneTransactionBigEndianAndGetReadsItBack) {
    const test_support::ProgramRun set = tool({"set", "thr", "0x0123"});
    EXPECT_EQ(set.exit_status, 0) << set.err;
    EXPECT_EQ(set.err, "");

    const std::vector<emu::LoggedRequest> log = module_->request_log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_THAT(log[0].bytes, ElementsAre(0xFF, 0x80, 0x01, 0x02,  // [0:4) type, command, id, length
                                          0x00, 0x00, 0x00, 0x10,  // [4:8) address, big-endian
                                          0x01, 0x23));            // [8:10) the value, big-endian

    const test_support::ProgramRun get = tool({"get", "threshold"});
    EXPECT_EQ(get.exit_status, 0) << get.err;
    EXPECT_EQ(get.out, "threshold = 0x0123 (291)\n");
}

TEST_F(SetOnTheFixedPort, ATimeOutIsStatus3AfterTheSocketLayersDefault) {
    module_->script(emu::Fault::drop());
    const test_support::ProgramRun set = tool({"set", "mode", "7"});
    EXPECT_EQ(set.exit_status, 3);
    EXPECT_EQ(set.err, "riltobcp-reg: 127.0.0.1:4660: set mode (1 byte at 0x00000012): time-out after 1 s\n");
    EXPECT_EQ(module_->counters().writes_served, 1u);
}

TEST_F(SetOnTheFixedPort, NothingOnThePortIsStatus1) {
    module_.reset();
    const test_support::ProgramRun set = tool({"set", "mode", "7"});
    EXPECT_EQ(set.exit_status, 1);
    EXPECT_EQ(set.err,
              "riltobcp-reg: 127.0.0.1:4660: set mode (1 byte at 0x00000012): socket error (status -1): "
              "Connection refused\n");
}

struct BadReplyCase {
    const char *name;
    emu::Fault fault;
    std::string err;  // the whole stderr
};

void PrintTo(const BadReplyCase &c, std::ostream *out) { *out << c.name; }

class SetOnTheFixedPortChecksTheReply : public SetOnTheFixedPort, public testing::WithParamInterface<BadReplyCase> {};

// A reply that is not the request's is never taken: it is passed over and
// the wait runs out, so the write is reported as not confirmed.
TEST_P(SetOnTheFixedPortChecksTheReply, ABadReplyIsNeverTakenAndTheWaitRunsOut) {
    module_->script(GetParam().fault);
    const test_support::ProgramRun set = tool({"set", "thr", "0x0123"});
    EXPECT_EQ(set.exit_status, 3);
    EXPECT_EQ(set.err, GetParam().err);
    EXPECT_EQ(module_->counters().writes_served, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    ToolSet, SetOnTheFixedPortChecksTheReply,
    testing::Values(
        BadReplyCase{"AReplyForAnotherAddress",
                     emu::Fault::replace_with({0xFF, 0x80, 0x01, 0x02,    // [0:4) type, command, id, length
                                               0x00, 0x00, 0x00, 0x20}),  // [4:8) address 0x20, not 0x10
                     "riltobcp-reg: 127.0.0.1:4660: set threshold (2 bytes at 0x00000010): time-out after 1 s\n"},
        BadReplyCase{"AReplyWhoseLengthClaimsMore", emu::Fault::oversize_length(255, emu::OversizeBody::asked_bytes),
                     "riltobcp-reg: 127.0.0.1:4660: set threshold (2 bytes at 0x00000010): time-out after 1 s\n"},
        BadReplyCase{"AShortReply", emu::Fault::truncate(4),
                     "riltobcp-reg: 127.0.0.1:4660: set threshold (2 bytes at 0x00000010): time-out after 1 s\n"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
