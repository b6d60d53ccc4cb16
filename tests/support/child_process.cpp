/*
 * Spawns a child whose stdout and stderr lead into two pipes, drains both until each reports end
 * of file, then reaps the child and decodes its wait status. Waiting before draining could hang,
 * with the child blocked on a full pipe and the parent on the child. Failed system calls on this
 * path surface mostly as std::system_error.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

extern char **environ;

#include "unique_fd.h"

namespace test_support {
namespace {

[[noreturn]] void throw_error(int error, const char *what) {
    throw std::system_error(error, std::generic_category(), what);
}

// Reads both pipes until both are closed by the child.
void collect(int out_fd, int err_fd, std::string &out, std::string &err) {
    pollfd entries[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string *sinks[2] = {&out, &err};
    int open_pipes = 2;
    char buffer[4096];
    while (open_pipes > 0) {
        if (::poll(entries, 2, -1) < 0) {
            if (errno == EINTR) continue;
            throw_error(errno, "poll");
        }
        for (int i = 0; i < 2; ++i) {
            // Once the writer is gone poll can report POLLHUP without POLLIN, so any event leads
            // to a read, which returns leftover data or 0.
            if (entries[i].fd < 0 || entries[i].revents == 0) continue;
            const ssize_t got = ::read(entries[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                entries[i].fd = -1;  // poll ignores negative descriptors
                --open_pipes;
            }
        }
    }
}

}  // namespace

ProgramRun run_program(const std::string &path, const std::vector<std::string> &arguments) {
    int out_ends[2], err_ends[2];
    // O_CLOEXEC keeps the original pipe ends out of the child; the copies that dup2 makes on
    // descriptors 1 and 2 lack the flag and survive the exec.
    if (::pipe2(out_ends, O_CLOEXEC) != 0) throw_error(errno, "pipe2");
    UniqueFd out_read(out_ends[0]), out_write(out_ends[1]);
    if (::pipe2(err_ends, O_CLOEXEC) != 0) throw_error(errno, "pipe2");
    UniqueFd err_read(err_ends[0]), err_write(err_ends[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_write.get(), STDERR_FILENO);

    // argv needs writable char pointers, so they point into this copy, which must not be resized
    // once they are taken.
    std::vector<std::string> argv_text = arguments;
    argv_text.insert(argv_text.begin(), path);
    std::vector<char *> argv;
    for (std::string &argument : argv_text) argv.push_back(argument.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error number instead of setting errno.
    if (spawned != 0) throw_error(spawned, ("posix_spawn " + path).c_str());
    // While the parent held a write end, collect would never see end of file.
    out_write.reset();  // the child holds the only write ends now
    err_write.reset();

    ProgramRun run;
    collect(out_read.get(), err_read.get(), run.out, run.err);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw_error(errno, "waitpid");
    }
    run.exited = WIFEXITED(status);
    if (run.exited) run.exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
    return run;
}

}  // namespace test_support
