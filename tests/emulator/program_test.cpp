// The riltobcp-emulator program, run as a child process: it announces where
// it listens, serves, and exits cleanly on SIGTERM and SIGINT.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/running_program.h"
#include "udp_test_client.h"

namespace {

uint16_t port_from_listening_line(const std::string &line) {
    const std::string prefix = "listening udp 127.0.0.1:";
    if (line.rfind(prefix, 0) != 0) return 0;
    return static_cast<uint16_t>(std::stoi(line.substr(prefix.size())));
}

TEST(EmulatorProgram, AnnouncesServesAndStopsOnSignal) {
    for (const int stop_signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(stop_signal));
        test_support::RunningProgram program(RILTOBCP_EMULATOR_PROGRAM, {"--port", "0", "--verbose", "--fault", "drop"});
        const std::string listening = program.read_line();
        const uint16_t port = port_from_listening_line(listening);
        ASSERT_NE(port, 0) << listening;

        emu_test::UdpTestClient client(port);
        client.send(emu_test::read_request(/*id=*/1, 4, 0x10));  // dropped by --fault
        client.send(emu_test::read_request(/*id=*/2, 4, 0x10));
        const auto reply = client.receive();
        ASSERT_TRUE(reply);
        EXPECT_EQ((*reply)[2], 2);
        const std::string dropped = program.read_line();
        EXPECT_THAT(dropped, ::testing::StartsWith("read id 1 address 0x00000010 length 4 from 127.0.0.1:"));
        EXPECT_THAT(dropped, ::testing::EndsWith(" fault drop"));
        const std::string answered = program.read_line();
        EXPECT_THAT(answered, ::testing::StartsWith("read id 2 address 0x00000010 length 4 from 127.0.0.1:"));
        EXPECT_THAT(answered, ::testing::Not(::testing::HasSubstr("fault")));

        program.signal(stop_signal);
        const int status = program.wait_for_exit();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
        EXPECT_EQ(program.read_line(), "");  // nothing after the last request line
    }
}

TEST(EmulatorProgram, BadOptionExitsWithStatus2) {
    test_support::RunningProgram program(RILTOBCP_EMULATOR_PROGRAM, {"--port", "nope"});
    EXPECT_EQ(program.read_line(), "");  // the complaint goes to stderr, nothing to stdout
    const int status = program.wait_for_exit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << "wait status " << status;
}

}  // namespace
