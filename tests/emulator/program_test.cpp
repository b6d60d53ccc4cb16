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

#include "emulator/unique_fd.h"
#include "udp_test_client.h"

extern char **environ;

namespace {

// One child process with its stdout on a pipe; reaped in the destructor.
class EmulatorProcess {
public:
    explicit EmulatorProcess(std::vector<std::string> arguments) {
        int pipe_ends[2];
        if (::pipe2(pipe_ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        emu::UniqueFd write_end(pipe_ends[1]);
        output_.reset(pipe_ends[0]);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
        arguments.insert(arguments.begin(), RILTOBCP_EMULATOR_PROGRAM);
        std::vector<char *> argv;
        for (std::string &argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) throw std::runtime_error("posix_spawn");
    }

    ~EmulatorProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            wait_for_exit();
        }
    }

    // The next line the program writes, without its line feed ("" at end of output).
    std::string read_line() {
        std::string line;
        char c;
        while (::read(output_.get(), &c, 1) == 1 && c != '\n') line += c;
        return line;
    }

    void signal(int number) { ::kill(pid_, number); }

    // The wait status once the child has ended.
    int wait_for_exit() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }

private:
    pid_t pid_ = -1;
    emu::UniqueFd output_;
};

uint16_t port_from_listening_line(const std::string &line) {
    const std::string prefix = "listening udp 127.0.0.1:";
    if (line.rfind(prefix, 0) != 0) return 0;
    return static_cast<uint16_t>(std::stoi(line.substr(prefix.size())));
}

TEST(EmulatorProgram, AnnouncesServesAndStopsOnSignal) {
    for (const int stop_signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(stop_signal));
        EmulatorProcess program({"--port", "0", "--verbose", "--fault", "drop"});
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
    EmulatorProcess program({"--port", "nope"});
    EXPECT_EQ(program.read_line(), "");  // the complaint goes to stderr, nothing to stdout
    const int status = program.wait_for_exit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << "wait status " << status;
}

}  // namespace
