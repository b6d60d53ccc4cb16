// Runs a program to its end and hands back what it wrote and how it ended,
// for tests of whole programs.
//
// The child gets `arguments` as argv[1..] (argv[0] is `path`), /dev/null as
// stdin, the test's environment, and the calling process's namespaces (so a
// program run after enter_private_network_namespace() runs inside it too).
// stdout and stderr are captured separately and read as they come, so a
// child that writes a lot cannot block on a full pipe.
#ifndef TESTS_SUPPORT_CHILD_PROCESS_H
#define TESTS_SUPPORT_CHILD_PROCESS_H

#include <string>
#include <vector>

namespace test_support {

struct ProgramRun {
    bool exited = false;   // true: ended through exit(); false: ended by a signal
    int exit_status = -1;  // exit()'s value when exited
    int signal = 0;        // the signal that ended it otherwise
    std::string out;
    std::string err;
};

// Starts the program, waits for it to end and collects its output. Throws
// std::system_error when the program cannot be started.
ProgramRun run_program(const std::string &path, const std::vector<std::string> &arguments = {});

}  // namespace test_support

#endif  // TESTS_SUPPORT_CHILD_PROCESS_H
