// The real portprobe program against the emulated data port on
// 192.168.0.16:23, all inside a private network namespace that this process
// makes for itself (and its children). Skipped where no namespace can be made.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "data_port.h"
#include "support/child_process.h"
#include "support/netns.h"

namespace {

using emu::DataPortFault;
using namespace std::chrono_literals;

// The whole line must match byte for byte, spelling included. The 8 is the fixed size of the
// request; `result` is the number the program got back from sending it.
std::string written(int result) {
    return "Lenght of written data  = 8    Length of Actual written data = " + std::to_string(result) + "\n";
}
std::string count_line(const std::string &count) { return "actual length of data in short word = " + count + "\n"; }
std::string read_line(int result) { return "Actual length of read data in byte = " + std::to_string(result) + "\n"; }
const std::string bounded = "Count is larger than the receive buffer (504 short words). read limited to 1008 bytes\n";

struct Case {
    const char *name;
    DataPortFault fault = DataPortFault::none;
    uint32_t data_words = 500;
    // When set, the count sent differs from the data held: one case announces 0xFFFFFFFF with 600
    // words configured.
    std::optional<uint32_t> announced_count = std::nullopt;
    std::vector<std::string> arguments = {};
    std::string expected_out;
    std::string expected_err = "";
};

// Each stage adds its line to expected_out, so a fatal case lists just the lines printed before
// the failure. CountAllOnesIsBounded sets up 600 words, 1200 bytes, which is more than the 1008
// the program may read, so a longer read would show in read_line. ShortDataIsFatal announces 500
// words, so 1000 bytes are asked for and 500 arrive.
const Case cases[] = {
    {.name = "AnswersWith500Words", .expected_out = written(8) + count_line("500") + read_line(1000)},
    {.name = "ArgumentsAreIgnored",
     .arguments = {"127.0.0.1", "4660", "--help"},
     .expected_out = written(8) + count_line("500") + read_line(1000)},
    {.name = "CountZero", .data_words = 0, .expected_out = written(8) + count_line("0") + read_line(0)},
    {.name = "Count504FillsTheBuffer",
     .data_words = 504,
     .expected_out = written(8) + count_line("504") + read_line(1008)},
    {.name = "CountAllOnesIsBounded",
     .data_words = 600,
     .announced_count = 0xFFFFFFFF,
     .expected_out = written(8) + count_line("4294967295") + bounded + read_line(1008)},
    {.name = "CloseBeforeTheCountIsFatal",
     .fault = DataPortFault::close_before_count,
     .expected_out = written(8),
     .expected_err = "Sock Fatal Error : recvAll: 192.168.0.16:23 closed the connection after 0 of 4 bytes\n"},
    {.name = "ShortDataIsFatal",
     .fault = DataPortFault::short_data,
     .expected_out = written(8) + count_line("500"),
     .expected_err = "Sock Fatal Error : recvAll: 192.168.0.16:23 closed the connection after 500 of 1000 bytes\n"},
};

// GoogleTest finds this overload by argument type and shows the name instead of the bytes of the
// struct.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

// The module's address on the namespace's loopback; the process moves there
// in the first test, before the first data port starts its thread.
class PortprobeProgram : public test_support::PrivateNetworkNamespaceTest, public testing::WithParamInterface<Case> {
protected:
    std::vector<std::string> loopback_addresses() const override { return {"192.168.0.16"}; }
};

TEST_P(PortprobeProgram, ExchangesWithTheDataPortAt192_168_0_16) {
    const Case &c = GetParam();
    emu::DataPort port({.bind_address = "192.168.0.16", .port = 23});
    // The behaviour is set before the program is started, because the child connects as soon as it
    // runs.
    port.set_fault(c.fault);
    port.set_data_words(c.data_words);
    port.set_announced_count(c.announced_count);

    const test_support::ProgramRun run = test_support::run_program(PORTPROBE_PROGRAM, c.arguments);

    EXPECT_TRUE(run.exited) << "ended by signal " << run.signal;
    // Fatal cases end with 0 as well; the failure shows in the text, not in the status.
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out, c.expected_out);
    EXPECT_EQ(run.err, c.expected_err);
    // The port works on its own thread, so its record may lag behind the child's exit. The assert
    // stops the test here rather than comparing an incomplete list.
    ASSERT_TRUE(port.wait_for_requests(1, 10s));
    const emu::DataPortRequest read_request = {
        0xA3, 0x00, 0x00, 0x00,  // [0:4) length 163, little-endian
        0x00, 0x00, 0x00,        // [4:7) dummy
        0x28,                    // [7] cmd
    };
    // Exactly one request on one connection, so a resend or a reconnect fails the case even when
    // the printed text is right.
    EXPECT_THAT(port.requests(), testing::ElementsAre(read_request));
    EXPECT_EQ(port.connections_accepted(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, PortprobeProgram, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

}  // namespace
