/*
 * Starts a child with its stdout on a pipe and keeps its pid and the read end, so that a test can
 * read its lines, signal it and wait for it while it runs; a separate helper finds a free UDP
 * port. In both pid_ and output_, -1 means nothing is held. Destruction kills a child not yet
 * reaped, reaps it and closes the pipe.
 */
#include "running_program.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

extern char **environ;

namespace test_support {

RunningProgram::RunningProgram(const std::string &path, std::vector<std::string> arguments) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    output_ = ends[0];

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
    arguments.insert(arguments.begin(), path);
    std::vector<char *> argv;
    for (std::string &argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    // The destructor does not run when a constructor throws, so the read end is closed here.
    if (spawned != 0) {
        ::close(output_);
        pid_ = -1;
        throw std::system_error(spawned, std::generic_category(), "posix_spawn " + path);
    }
}

RunningProgram::~RunningProgram() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        wait_for_exit();
    }
    close_output();
}

void RunningProgram::close_output() {
    if (output_ >= 0) ::close(output_);
    output_ = -1;
}

// Reads byte by byte so that nothing after the newline is consumed. The newline is dropped, so an
// empty result means an empty line or the end of the output.
std::string RunningProgram::read_line() {
    std::string line;
    char c;
    while (::read(output_, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

void RunningProgram::signal(int number) {
    // The check matters: kill with pid -1 would signal every process the caller may signal.
    if (pid_ > 0) ::kill(pid_, number);
}

// Returns the raw wait status, to be decoded with WIFEXITED and the like, or 0 when no child is
// held.
int RunningProgram::wait_for_exit() {
    int status = 0;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
}

int RunningProgram::stop() {
    signal(SIGTERM);
    return wait_for_exit();
}

uint16_t udp_port_without_listener() {
    int ephemeral_first = 32768;
    if (std::FILE *range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (std::fscanf(range, "%d", &ephemeral_first) != 1) ephemeral_first = 32768;
        std::fclose(range);
    }
    // Ports below the ephemeral range are not handed out to sockets that bind to port 0. With a
    // range starting at 32768, the search runs from 32767 down to 1025.
    for (int port = ephemeral_first - 1; port > 1024; --port) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        const bool free = ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
        ::close(fd);
        if (free) return static_cast<uint16_t>(port);
    }
    ADD_FAILURE() << "no free UDP port below " << ephemeral_first;
    return 0;
}

}  // namespace test_support
