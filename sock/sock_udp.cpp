// UDP: a connected datagram socket, one datagram per request or reply.
//
// Stale replies are the hazard here: a reply that arrives after its request
// timed out, or a duplicate of a reply already consumed, would otherwise sit in
// the receive queue and be read as the answer to the next request. Two rules
// keep them out:
//   - before each send, whatever is already queued is discarded (one
//     non-blocking receive on the normal path);
//   - after a receive times out, the socket is replaced by a fresh one on a new
//     local port, so a reply still in flight meets a closed port.
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "sock_internal.h"

namespace sock_internal {

namespace {

// Bounds the discard loop, so a peer that floods us cannot hold a send forever.
constexpr int kMaxDiscarded = 64;

bool set_kernel_timeout(int fd, long long micros) {
    struct timeval tv;
    tv.tv_sec = static_cast<time_t>(micros / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(micros % 1000000);
    return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 &&
           setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

// The kernel carries the time-out (SO_RCVTIMEO), which saves a poll per
// receive; it is set again only when the caller changed sock->timeout.
bool sync_timeout(sock_header *sock) {
    FdState *state = fd_state(sock->sockfd);
    if (state == nullptr) return false;
    long long wanted = static_cast<long long>(timeout_seconds(sock) * 1e6 + 0.5);
    if (wanted < 1) wanted = 1;  // zero would mean "wait forever"
    if (__atomic_load_n(&state->applied_timeout_us, __ATOMIC_RELAXED) == wanted) return true;
    if (!set_kernel_timeout(sock->sockfd, wanted)) return false;
    __atomic_store_n(&state->applied_timeout_us, wanted, __ATOMIC_RELAXED);
    return true;
}

int open_connected(const struct sockaddr_storage &peer, socklen_t peer_len) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<const struct sockaddr *>(&peer), peer_len) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// True when the kernel gave the socket the peer's own address and port as its
// local end. That can happen when the peer is a local port of the ephemeral
// range that nothing holds: the socket is then connected to itself and would
// read its own request back as the reply.
bool connected_to_itself(int fd, const struct sockaddr_storage &peer) {
    struct sockaddr_in local;
    socklen_t local_len = sizeof local;
    if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&local), &local_len) != 0) return false;
    const auto *remote = reinterpret_cast<const struct sockaddr_in *>(&peer);
    return local.sin_port == remote->sin_port && local.sin_addr.s_addr == remote->sin_addr.s_addr;
}

int new_connected_socket(const sock_header *sock) {
    struct sockaddr_storage peer;
    socklen_t peer_len;
    if (!peer_address(sock, &peer, &peer_len)) return -1;
    const int fd = open_connected(peer, peer_len);
    if (fd < 0 || !connected_to_itself(fd, peer)) return fd;
    // Made while the first one still holds that port, so the second gets another.
    const int other = open_connected(peer, peer_len);
    close(fd);
    return other;
}

// Moves the descriptor number onto a fresh socket with a new local port.
void replace_socket(sock_header *sock) {
    const int fresh = new_connected_socket(sock);
    if (fresh < 0) return;  // keep the old one; the discard before the next send still applies
    if (dup3(fresh, sock->sockfd, O_CLOEXEC) >= 0) forget_kernel_timeout(sock->sockfd);
    close(fresh);
}

// Throws away every datagram (and pending ICMP error) already queued.
void discard_queued(int fd) {
    for (int i = 0; i < kMaxDiscarded; ++i) {
        char byte;
        const ssize_t n = recv(fd, &byte, sizeof byte, MSG_DONTWAIT | MSG_TRUNC);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        // n >= 0: a stale datagram; n < 0 otherwise: an error left by an
        // earlier exchange (ECONNREFUSED from an ICMP), now cleared.
    }
}

}  // namespace

int udp_write(sock_header *sock, const void *buf, int len) {
    if (len < 0 || !sync_timeout(sock)) return SOCK_ERROR;
    discard_queued(sock->sockfd);
    for (;;) {
        const ssize_t n = send(sock->sockfd, buf, static_cast<size_t>(len), 0);
        if (n >= 0) {
            note_sent(fd_state(sock->sockfd));
            return n == len ? static_cast<int>(n) : SOCK_ERROR;
        }
        if (errno == EINTR) continue;
        return (errno == EAGAIN || errno == EWOULDBLOCK) ? SOCK_TIMEOUT : SOCK_ERROR;
    }
}

namespace {

int datagram_result(ssize_t n, int len, bool whole) {
    return (whole && n < len) ? SOCK_ERROR : static_cast<int>(n);
}

int timed_out(sock_header *sock) {
    replace_socket(sock);
    return SOCK_TIMEOUT;
}

// After a spin that caught nothing: wait for the rest of the time-out.
int receive_after_spin(sock_header *sock, void *buf, int len, bool whole, long long deadline_ns) {
    for (;;) {
        const int ready = wait_ready(sock->sockfd, POLLIN, deadline_ns);
        if (ready == SOCK_TIMEOUT) return timed_out(sock);
        if (ready != 1) return SOCK_ERROR;
        const ssize_t n = recv(sock->sockfd, buf, static_cast<size_t>(len), MSG_DONTWAIT);
        if (n >= 0) return datagram_result(n, len, whole);
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return SOCK_ERROR;
    }
}

}  // namespace

int udp_read(sock_header *sock, void *buf, int len, bool whole) {
    if (len < 0 || !sync_timeout(sock)) return SOCK_ERROR;
    FdState *state = fd_state(sock->sockfd);
    const long long timeout = timeout_ns(sock);
    // A time-out shorter than the window cuts the spin, so a reply later than
    // the time-out is never taken while spinning.
    const long long window = std::min(spin_window_ns(state), timeout);
    if (window > 0) {
        const long long deadline = now_ns() + timeout;
        const int n = spin_receive(sock->sockfd, buf, len, window);
        note_spin(state, n != kSpinMissed);
        int result;
        if (n >= 0)
            result = datagram_result(n, len, whole);
        else if (n == kSpinMissed)
            result = receive_after_spin(sock, buf, len, whole, deadline);
        else
            return SOCK_ERROR;
        if (result >= 0) note_reply(state);
        return result;
    }
    for (;;) {
        // Without MSG_TRUNC a longer datagram is cut to len, and its size is len.
        const ssize_t n = recv(sock->sockfd, buf, static_cast<size_t>(len), 0);
        if (n >= 0) {
            note_reply(state);
            return datagram_result(n, len, whole);
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return timed_out(sock);
        return SOCK_ERROR;
    }
}

}  // namespace sock_internal

extern "C" int sock_connect_udp(sock_header *sock) {
    using namespace sock_internal;
    if (sock->sockfd >= 0) sock_disconnect(sock);
    const int fd = new_connected_socket(sock);
    if (fd < 0) return SOCK_ERROR;
    sock->sockfd = fd;
    set_kind(fd, kUdp);
    if (!sync_timeout(sock)) {
        sock_disconnect(sock);
        return SOCK_ERROR;
    }
    return 0;
}
