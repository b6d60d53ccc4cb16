// The riltobcp-emulator program, run as a child process: it announces where
// it listens, serves, and exits cleanly on SIGTERM and SIGINT, also when
// nobody reads its --verbose lines; and it refuses input files it cannot use.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <ostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "support/child_process.h"
#include "support/running_program.h"
#include "support/udp_test_client.h"

namespace {

uint16_t port_from_listening_line(const std::string &line) {
    const std::string prefix = "listening udp 127.0.0.1:";
    if (line.rfind(prefix, 0) != 0) return 0;
    return static_cast<uint16_t>(std::stoi(line.substr(prefix.size())));
}

TEST(EmulatorProgram, AnnouncesServesAndStopsOnSignal) {
    // Each signal gets a program of its own, since the first one ends it.
    for (const int stop_signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(stop_signal));
        // Port 0 lets the system pick a free port, so runs side by side do not collide; the real
        // number has to be read from the first line of output.
        test_support::RunningProgram program(RILTOBCP_EMULATOR_PROGRAM,
                                             {"--port", "0", "--verbose", "--fault", "drop"});
        const std::string listening = program.read_line();
        const uint16_t port = port_from_listening_line(listening);
        ASSERT_NE(port, 0) << listening;

        test_support::UdpTestClient client(port);
        client.send(test_support::read_request(/*id=*/1, 4, 0x10));  // dropped by --fault
        // The drop applies to the first request only. Nothing answers id 1, so the first reply to
        // arrive must carry id 2, which sits in byte 2 of the reply.
        client.send(test_support::read_request(/*id=*/2, 4, 0x10));
        const auto reply = client.receive();
        ASSERT_TRUE(reply);
        EXPECT_EQ((*reply)[2], 2);
        const std::string dropped = program.read_line();
        // The client's own port is picked by the system, so the line is matched by its beginning
        // and its end, not as a whole.
        EXPECT_THAT(dropped, ::testing::StartsWith("read id 1 address 0x00000010 length 4 from 127.0.0.1:"));
        EXPECT_THAT(dropped, ::testing::EndsWith(" fault drop"));
        const std::string answered = program.read_line();
        EXPECT_THAT(answered, ::testing::StartsWith("read id 2 address 0x00000010 length 4 from 127.0.0.1:"));
        // An answered request is logged without any mention of a fault, so the two lines can be
        // told apart by that word.
        EXPECT_THAT(answered, ::testing::Not(::testing::HasSubstr("fault")));

        program.signal(stop_signal);
        const int status = program.wait_for_exit();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
        // Read after the exit, so an empty result means the output has ended, not that a line is
        // still to come.
        EXPECT_EQ(program.read_line(), "");  // nothing after the last request line
    }
}

TEST(EmulatorProgram, BadOptionExitsWithStatus2) {
    test_support::RunningProgram program(RILTOBCP_EMULATOR_PROGRAM, {"--port", "nope"});
    EXPECT_EQ(program.read_line(), "");  // the complaint goes to stderr, nothing to stdout
    const int status = program.wait_for_exit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << "wait status " << status;
}

// ---- --verbose when nobody reads ----

struct UnreadOutputCase {
    const char *name;
    bool close_after_first_line;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type. Without it a failing case would be shown as raw bytes.
void PrintTo(const UnreadOutputCase &c, std::ostream *out) { *out << c.name; }

class EmulatorVerbose : public testing::TestWithParam<UnreadOutputCase> {};

TEST_P(EmulatorVerbose, KeepsAnsweringAndStopsOnSigtermWhenNobodyReadsItsLines) {
    // Its output is read only as far as the listening line, then left full
    // and unread, or closed (as `| head -1` does).
    test_support::RunningProgram program(RILTOBCP_EMULATOR_PROGRAM, {"--port", "0", "--verbose"});
    // Must come before the close below: the port is known only from this line.
    const std::string first_line = program.read_line();
    if (GetParam().close_after_first_line) program.close_output();
    const uint16_t port = port_from_listening_line(first_line);
    ASSERT_NE(port, 0) << first_line;

    // About 60 bytes a line: 3000 lines are far more than a pipe holds.
    test_support::UdpTestClient client(port);
    for (int request = 0; request < 3000; ++request) {
        // The id is one byte and wraps, so request 256 is sent as id 0 again. That is not
        // ambiguous here, because each reply is awaited before the next request goes out.
        const uint8_t id = static_cast<uint8_t>(request);
        client.send(test_support::read_request(id, 4, 0x10));
        const auto reply = client.receive();
        // Stops at the first missing reply; otherwise each of the remaining requests could wait
        // for its own time-out.
        ASSERT_TRUE(reply) << "no reply to request " << request;
        ASSERT_EQ((*reply)[2], id) << "request " << request;
    }
    const int status = program.stop();
    // A normal exit with status 0 is required. Death by a signal, such as SIGPIPE after the output
    // was closed, fails here and the signal is named in the message.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "wait status " << status
        << (WIFSIGNALED(status) ? std::string(" signal ") + strsignal(WTERMSIG(status)) : "");
}

// The lambda turns the name field into the test's suffix, so names must be unique and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(EmulatorProgram, EmulatorVerbose,
                         testing::Values(UnreadOutputCase{"PipeLeftFull", false},
                                         UnreadOutputCase{"PipeClosedAfterTheFirstLine", true}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- input files it cannot use ----

struct RefusedFileCase {
    const char *name;
    std::vector<std::string> arguments;  // {dir}: a fresh directory with small.bin (17 bytes) and a FIFO
    // May contain {dir} as well; it is expanded in the same way as the arguments before the
    // comparison.
    std::string error;                   // the whole stderr
};

void PrintTo(const RefusedFileCase &c, std::ostream *out) { *out << c.name; }

// Every case gets its own directory, created before the test and removed after it, so cases can
// run at the same time without sharing files.
class EmulatorInputFiles : public testing::TestWithParam<RefusedFileCase> {
protected:
    void SetUp() override {
        // A writable array, since mkdtemp replaces the six X characters in place; a pointer to a
        // literal would not do.
        char directory[] = "/tmp/riltobcp-emulator-files-XXXXXX";
        ASSERT_NE(::mkdtemp(directory), nullptr);
        directory_ = directory;
        // 17 bytes is one more than the 16 registers some cases ask for. The temporary stream is
        // closed at the end of the statement, so the content is in the file before the program
        // starts.
        std::ofstream(directory_ + "/small.bin") << std::string(17, 'x');
        // Nobody ever opens the other end, so a program that opened this for reading in the
        // ordinary blocking way would hang instead of refusing it.
        ASSERT_EQ(::mkfifo((directory_ + "/fifo").c_str(), 0600), 0);
    }
    void TearDown() override {
        // Both entries have to go first, because rmdir removes only an empty directory.
        std::remove((directory_ + "/small.bin").c_str());
        std::remove((directory_ + "/fifo").c_str());
        ::rmdir(directory_.c_str());
    }
    std::string expand(std::string text) const {
        // Replaces every placeholder, searching from the start each time. It ends because the
        // directory's path never contains the placeholder itself; 5 is the length of "{dir}".
        for (auto at = text.find("{dir}"); at != std::string::npos; at = text.find("{dir}"))
            text.replace(at, 5, directory_);
        return text;
    }
    std::string directory_;
};

TEST_P(EmulatorInputFiles, AreRefusedInOneLineNamingTheFile) {
    // The port option is valid, so the file is the only thing left to refuse.
    std::vector<std::string> arguments = {"--port", "0"};
    for (const std::string &argument : GetParam().arguments) arguments.push_back(expand(argument));
    const test_support::ProgramRun run = test_support::run_program(RILTOBCP_EMULATOR_PROGRAM, arguments);
    // Must hold before the status is compared, as an exit status means nothing for a program ended
    // by a signal.
    ASSERT_TRUE(run.exited) << "signal " << run.signal;
    EXPECT_EQ(run.exit_status, 2);
    // An exact comparison of all of stderr, so an extra line or a different wording fails too.
    EXPECT_EQ(run.err, expand(GetParam().error));
    EXPECT_EQ(run.out, "");  // it never announced itself
}

// The two size cases cover different limits: 17 bytes from 0x0 overrun 16 registers by one, while
// 0x20 (32) already starts past the end. In the last case the argument holds one real escape byte,
// and the expected message holds the four characters \x1b in its place.
INSTANTIATE_TEST_SUITE_P(
    EmulatorProgram, EmulatorInputFiles,
    testing::Values(
        RefusedFileCase{"DeviceImage",
                        {"--image", "/dev/zero"},
                        "riltobcp-emulator: image /dev/zero: not a regular file (a character device)\n"},
        RefusedFileCase{"DirectoryImage",
                        {"--image", "{dir}"},
                        "riltobcp-emulator: image {dir}: not a regular file (a directory)\n"},
        RefusedFileCase{"FifoImage",
                        {"--image", "{dir}/fifo"},
                        "riltobcp-emulator: image {dir}/fifo: not a regular file (a FIFO)\n"},
        RefusedFileCase{"MissingImage",
                        {"--image", "{dir}/missing.bin"},
                        "riltobcp-emulator: image {dir}/missing.bin: cannot open: No such file or directory\n"},
        RefusedFileCase{"ImageLargerThanTheRegisterSpace",
                        {"--registers", "16", "--image", "{dir}/small.bin"},
                        "riltobcp-emulator: image {dir}/small.bin: 17 bytes at 0x0 do not fit the register space "
                        "of 16 bytes (see --registers)\n"},
        RefusedFileCase{"ImageFromPastTheRegisterSpace",
                        {"--registers", "16", "--image", "{dir}/small.bin@0x20"},
                        "riltobcp-emulator: image {dir}/small.bin: 17 bytes at 0x20 do not fit the register space "
                        "of 16 bytes (see --registers)\n"},
        RefusedFileCase{"DeviceMap",
                        {"--map", "/dev/zero"},
                        "riltobcp-emulator: map /dev/zero: not a regular file (a character device)\n"},
        RefusedFileCase{
            "DirectoryMap", {"--map", "{dir}"}, "riltobcp-emulator: map {dir}: not a regular file (a directory)\n"},
        // A name as given, with its control bytes shown rather than sent to the terminal.
        RefusedFileCase{"MapNameWithControlBytes",
                        {"--map", "{dir}/\x1b[2J.map"},
                        "riltobcp-emulator: map {dir}/\\x1b[2J.map: cannot open: No such file or directory\n"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
