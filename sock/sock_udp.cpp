// UDP: one request datagram, one reply datagram, on the sockets of the
// connection's pool (sock_pool.h), which keeps a reply meant for one request
// from being taken as the reply to another.
//
// A receive ends at its deadline, not at the kernel's idea of it: the kernel's
// receive time-out (SO_RCVTIMEO) runs on the scheduler tick and may end a
// wait several milliseconds late, so it is only used for the bulk of a long
// wait, set a safe margin short of the deadline; the rest is waited for with
// ppoll, whose timer is precise. Short time-outs use ppoll alone.
#include <netinet/in.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "sock_internal.h"
#include "sock_pool.h"

namespace sock_internal {

namespace {

constexpr long long kMs = 1000000;
// Time-outs below this are waited for with ppoll alone.
constexpr long long kKernelTimeoutFloorNs = 50 * kMs;
// The kernel's time-out is set this much short of the deadline: at least the
// floor's half, or a quarter of the time-out (the kernel's timers may end up
// to an eighth of their span late, plus a tick).
constexpr long long kKernelMarginFloorNs = 25 * kMs;
// A reply checked against the request is received here first.
constexpr int kScratchBytes = 512;

long long kernel_margin_ns(long long timeout) { return std::max(kKernelMarginFloorNs, timeout / 4); }

// Gives the member's kernel time-outs the bulk of a long wait; set again only
// when the caller changed sock->timeout.
bool sync_kernel_timeout(int fd, long long timeout) {
    FdState *state = fd_state(fd);
    if (state == nullptr) return false;
    const long long wanted = (timeout - kernel_margin_ns(timeout)) / 1000;
    if (load(state->applied_timeout_us) == wanted) return true;
    struct timeval tv;
    tv.tv_sec = static_cast<time_t>(wanted / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(wanted % 1000000);
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return false;
    store(state->applied_timeout_us, wanted);
    return true;
}

bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

// Takes one datagram from a member, or tells that none was there.
class Receiver {
public:
    Receiver(FdState *owner, int fd, void *buf, int len)
        : owner_(owner),
          fd_(fd),
          buf_(static_cast<unsigned char *>(buf)),
          len_(len),
          checked_(load(owner->reply_match) != 0) {}

    // One receive (blocking unless flags say MSG_DONTWAIT). Returns the
    // datagram's size (at most len), kAgain when nothing was taken (nothing
    // there, a time-out of the kernel's, or a reply that did not match), or
    // SOCK_ERROR with errno set.
    int take(int flags) {
        if (!checked_) return settle(recv(fd_, buf_, static_cast<size_t>(len_), flags));
        if (len_ <= kScratchBytes) {
            unsigned char scratch[kScratchBytes];
            const int n = settle(recv(fd_, scratch, static_cast<size_t>(len_), flags));
            if (n < 0) return n;
            if (!pool_reply_matches(owner_, scratch, n)) return skip();
            std::memcpy(buf_, scratch, static_cast<size_t>(n));
            return n;
        }
        unsigned char head[8];
        const int seen = settle(recv(fd_, head, sizeof head, flags | MSG_PEEK));
        if (seen < 0) return seen;
        if (!pool_reply_matches(owner_, head, seen)) {
            char byte;
            recv(fd_, &byte, sizeof byte, MSG_DONTWAIT | MSG_TRUNC);
            return skip();
        }
        return settle(recv(fd_, buf_, static_cast<size_t>(len_), MSG_DONTWAIT));
    }

    // True once a datagram was passed over: the kernel's time-out has then
    // been used up by an earlier wait and must not be started again.
    bool skipped() const { return skipped_; }

private:
    static int settle(ssize_t n) {
        if (n >= 0) return static_cast<int>(n);
        return would_block(errno) ? kAgain : SOCK_ERROR;
    }
    int skip() {
        skipped_ = true;
        return kAgain;
    }

    FdState *owner_;
    int fd_;
    unsigned char *buf_;
    int len_;
    bool checked_;
    bool skipped_ = false;
};

}  // namespace

int udp_write(sock_header *sock, const void *buf, int len) {
    if (len < 0) return fail(EINVAL);
    FdState *owner = fd_state(sock->sockfd);
    const int fd = pool_advance(sock, owner);
    if (fd < 0) return SOCK_ERROR;
    pool_note_request(owner, buf, len);
    long long deadline = 0;
    for (;;) {
        const ssize_t n = send(fd, buf, static_cast<size_t>(len), MSG_DONTWAIT);
        if (n >= 0) {
            note_sent(owner);
            return n == len ? static_cast<int>(n) : fail(EMSGSIZE);
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return SOCK_ERROR;
        // The socket's send buffer is full: wait for room within the time-out.
        if (deadline == 0) deadline = now_ns() + timeout_ns(sock);
        const int ready = wait_ready(fd, POLLOUT, deadline);
        if (ready != 1) return ready;
    }
}

int udp_read(sock_header *sock, void *buf, int len, bool whole) {
    if (len < 0) return fail(EINVAL);
    FdState *owner = fd_state(sock->sockfd);
    const int fd = pool_current(owner);
    const long long start = now_ns();
    const long long timeout = timeout_ns(sock);
    const long long deadline = start + timeout;
    Receiver receiver(owner, fd, buf, len);
    int n = kAgain;

    // A time-out shorter than the window cuts the spin, and the spin checks
    // the clock after every yield, so nothing is taken after the deadline.
    const long long window = std::min(spin_window_ns(owner), timeout);
    if (window > 0) {
        n = spin_until(start + window, [&] { return receiver.take(MSG_DONTWAIT); });
        note_spin(owner, n != kAgain);
    }
    // One blocking receive carries the bulk of a long wait, when the spin
    // left the margin intact.
    if (n == kAgain && !receiver.skipped() && timeout >= kKernelTimeoutFloorNs &&
        now_ns() - start < kernel_margin_ns(timeout) / 4 && sync_kernel_timeout(fd, timeout)) {
        n = receiver.take(0);
    }
    while (n == kAgain) {
        int ready = wait_ready(fd, POLLIN, deadline);
        // ppoll may wake a little after the deadline (timer slack), for a
        // datagram that came after it: that one is not this call's.
        if (ready == 1 && now_ns() > deadline) ready = SOCK_TIMEOUT;
        if (ready == SOCK_TIMEOUT) {
            // The reply may still come: its port stays held, out of use.
            pool_retire_current(sock, owner);
            return timed_out_status();
        }
        if (ready != 1) return SOCK_ERROR;
        n = receiver.take(MSG_DONTWAIT);
    }
    if (n < 0) return SOCK_ERROR;
    note_reply(owner);
    return (whole && n < len) ? fail(EBADMSG) : n;
}

}  // namespace sock_internal

extern "C" {

int sock_connect_udp(sock_header *sock) {
    using namespace sock_internal;
    if (sock->sockfd >= 0) sock_disconnect(sock);
    const int fd = pool_open(sock);
    if (fd < 0) return SOCK_ERROR;
    sock->sockfd = fd;
    return 0;
}

int sock_set_reply_match(sock_header *sock, unsigned mask) {
    using namespace sock_internal;
    if (mask > 0xFFu) return fail(EINVAL);
    const int kind = kind_of(sock->sockfd);
    if (kind != kUdp) return fail(kind == kTcp ? EPROTOTYPE : EBADF);
    store(fd_state(sock->sockfd)->reply_match, mask);
    return 0;
}

}  // extern "C"
