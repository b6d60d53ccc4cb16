#include "log_output.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace emu {

LogOutput::LogOutput(int fd) : fd_(fd) {
    struct stat status {};
    is_socket_ = ::fstat(fd, &status) == 0 && S_ISSOCK(status.st_mode);
}

// A pipe reports room once a whole page is free, so a line (far shorter than
// PIPE_BUF) written after this check goes out at once and whole.
bool LogOutput::has_room() const {
    pollfd wait{fd_, POLLOUT, 0};
    int ready;
    do ready = ::poll(&wait, 1, 0);
    while (ready < 0 && errno == EINTR);
    // POLLERR/POLLHUP: the write below tells what is wrong (EPIPE for a pipe without reader).
    return ready == 1;
}

bool LogOutput::write_line(std::string_view line) {
    std::lock_guard lock(mutex_);
    if (stopped_ || !has_room()) {
        ++dropped_;
        return false;
    }
    std::size_t done = 0;
    while (done < line.size()) {
        // A socket can refuse without blocking, whatever poll said; the flag
        // also keeps SIGPIPE away there.
        const ssize_t moved = is_socket_
                                  ? ::send(fd_, line.data() + done, line.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL)
                                  : ::write(fd_, line.data() + done, line.size() - done);
        if (moved > 0) {
            done += static_cast<std::size_t>(moved);
            continue;
        }
        if (moved < 0 && errno == EINTR) continue;
        if (moved < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && done == 0) {
            ++dropped_;
            return false;
        }
        // EPIPE, a full disk, or a line cut in half: the output is no longer usable.
        stopped_ = true;
        ++dropped_;
        return false;
    }
    ++written_;
    return true;
}

uint64_t LogOutput::written() const {
    std::lock_guard lock(mutex_);
    return written_;
}

uint64_t LogOutput::dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

bool LogOutput::stopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
}

}  // namespace emu
