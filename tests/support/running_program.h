// A program left running in the background while a test talks to it (the
// emulator program, say), with its stdout on a pipe that the test reads line
// by line. The test signals it and waits for it by its own pid; the destructor
// kills and reaps a child that is still running.
#ifndef TESTS_SUPPORT_RUNNING_PROGRAM_H
#define TESTS_SUPPORT_RUNNING_PROGRAM_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace test_support {

class RunningProgram {
public:
    // Starts path with arguments as argv[1..]. Throws std::system_error when it cannot.
    RunningProgram(const std::string &path, std::vector<std::string> arguments);
    ~RunningProgram();
    RunningProgram(const RunningProgram &) = delete;
    RunningProgram &operator=(const RunningProgram &) = delete;

    // The next line the program writes, without its line feed ("" at the end of its output).
    std::string read_line();

    // Closes this end of the program's stdout, as a reader that went away does.
    void close_output();

    void signal(int number);

    // Waits for the child to end; returns the wait status.
    int wait_for_exit();

    // SIGTERM, then the wait status.
    int stop();

private:
    pid_t pid_ = -1;
    int output_ = -1;
};

// A loopback UDP port that nothing was bound to a moment ago. It lies below
// the kernel's ephemeral range: a port from that range could become the local
// port of the caller's own socket, which would then hear its own request.
uint16_t udp_port_without_listener();

}  // namespace test_support

#endif  // TESTS_SUPPORT_RUNNING_PROGRAM_H
