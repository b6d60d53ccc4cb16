// riltobcp-reg: reads and writes a detector module's registers; see
// register_tool.h for the command line and --help for its use.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

#include "register_tool.h"

namespace {

// A standard stream that is closed at the start keeps its number taken by
// /dev/null, opened the wrong way round: otherwise the next descriptor opened,
// the module's socket, would get that number, and output written to it would
// go to the module as datagrams. This way writing stdout or stderr, or reading
// stdin, still fails as it would have.
void hold_closed_standard_streams() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int held = ::open("/dev/null", (fd == STDIN_FILENO ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
        if (held >= 0 && held != fd) {
            ::dup2(held, fd);
            ::close(held);
        }
    }
}

}  // namespace

int main(int argc, char **argv) {
    hold_closed_standard_streams();
    return regtool::run_register_tool(argc, argv, std::cout, std::cerr);
}
