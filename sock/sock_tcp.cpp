// TCP: a non-blocking stream socket; every wait goes through wait_ready with
// one deadline per call, so a call never outlasts the time-out in total.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "sock_internal.h"

namespace sock_internal {

namespace {

long long deadline_for(const sock_header *sock) { return now_ns() + timeout_ns(sock); }

bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

}  // namespace

// With whole unset, returns after the first send that takes any bytes; with it set, returns len or
// a failure status, never a partial count.
int tcp_write(sock_header *sock, const void *buf, int len, bool whole) {
    if (len < 0) return fail(EINVAL);
    const auto *bytes = static_cast<const char *>(buf);
    const long long deadline = deadline_for(sock);
    int sent = 0;
    while (sent < len || len == 0) {
        if (len == 0) return 0;
        // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE; without it SIGPIPE would end
        // the process by default.
        const ssize_t n = send(sock->sockfd, bytes + sent, static_cast<size_t>(len - sent), MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<int>(n);
            // Stamped again after each accepted piece, so the round trip runs from the last piece
            // of the request.
            note_sent(fd_state(sock->sockfd));
            if (!whole) return sent;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && !would_block(errno)) return SOCK_ERROR;
        const int ready = wait_ready(sock->sockfd, POLLOUT, deadline);
        if (ready != 1) return ready;
    }
    return sent;
}

int tcp_read(sock_header *sock, void *buf, int len, bool whole) {
    if (len < 0) return fail(EINVAL);
    if (len == 0) return 0;
    auto *bytes = static_cast<char *>(buf);
    FdState *state = fd_state(sock->sockfd);
    const long long start = now_ns();
    // The spin and the waits share one start time, so time spent spinning is taken out of the
    // time-out.
    const long long deadline = start + timeout_ns(sock);
    // Spins once, before the first wait, and never for longer than the time-out.
    long long window = std::min(spin_window_ns(state), timeout_ns(sock));
    int received = 0;
    while (received < len) {
        const auto attempt = [&] {
            const ssize_t n = recv(sock->sockfd, bytes + received, static_cast<size_t>(len - received), MSG_DONTWAIT);
            if (n >= 0) return static_cast<int>(n);
            // An interrupted receive counts as nothing there, which sends it through wait_ready
            // and its deadline.
            return (would_block(errno) || errno == EINTR) ? kAgain : SOCK_ERROR;
        };
        int n = attempt();
        if (n == kAgain && window > 0) {
            n = spin_until(start + window, attempt);
            note_spin(state, n != kAgain);
            window = 0;
        }
        if (n > 0) {
            // Only the reply's first piece gives a sample; later ones would add the transfer time
            // to the round trip.
            if (received == 0) note_reply(state);
            received += n;
            if (!whole) return received;
            continue;
        }
        if (n == 0) return whole ? fail(ECONNRESET) : 0;  // the peer closed
        if (n == SOCK_ERROR) return SOCK_ERROR;
        const int ready = wait_ready(sock->sockfd, POLLIN, deadline);
        if (ready != 1) return ready;
    }
    return received;
}

}  // namespace sock_internal

extern "C" int sock_connect_tcp(sock_header *sock) {
    using namespace sock_internal;
    if (sock->sockfd >= 0) sock_disconnect(sock);
    struct sockaddr_storage peer;
    socklen_t peer_len;
    if (!peer_address(sock, &peer, &peer_len)) return fail(EINVAL);
    // SOCK_NONBLOCK makes connect return EINPROGRESS instead of blocking, so the wait below can
    // apply the caller's time-out.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return SOCK_ERROR;
    const int one = 1;
    // Without TCP_NODELAY a small request could be held back until earlier data is acknowledged.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    int status = 0;
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&peer), peer_len) != 0) {
        if (errno != EINPROGRESS) {
            status = SOCK_ERROR;  // errno from connect
        } else {
            status = wait_ready(fd, POLLOUT, deadline_for(sock));
            if (status == 1) {
                int error = 0;
                socklen_t error_len = sizeof error;
                // Writable only means that the attempt has ended; SO_ERROR tells whether it
                // succeeded.
                if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &error_len) != 0) error = errno;
                status = error == 0 ? 0 : fail(error);
            }
        }
    }
    if (status != 0) {
        // close may change errno, so the cause of the failure is kept across it.
        const int error = errno;
        close(fd);
        errno = error;
        return status;
    }
    // The descriptor goes into sock only once connected; until then the failure path above owns
    // and closes it.
    sock->sockfd = fd;
    set_kind(fd, kTcp);
    return 0;
}
