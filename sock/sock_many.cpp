// Many UDP connections served from one thread: one ppoll over the sockets of
// their latest requests tells which replies are in, so a caller that sent to
// all of them receives from each as its reply comes, and a silent one holds
// up none of the others.
#include <poll.h>

#include <cerrno>
#include <cmath>
#include <cstddef>
#include <ctime>

#include "sock_internal.h"
#include "sock_pool.h"

static_assert(sizeof(sock_readiness) == sizeof(struct pollfd), "sock_readiness is laid out as struct pollfd");
static_assert(offsetof(sock_readiness, fd_) == offsetof(struct pollfd, fd));
static_assert(offsetof(sock_readiness, events_) == offsetof(struct pollfd, events));
static_assert(offsetof(sock_readiness, ready) == offsetof(struct pollfd, revents));

extern "C" int sock_wait_readable(sock_header *const *socks, int count, float timeout_seconds,
                                  sock_readiness *entries) {
    using namespace sock_internal;
    if (count < 0) return fail(EINVAL);
    for (int i = 0; i < count; ++i) {
        const int fd = socks[i]->sockfd;
        if (kind_of(fd) != kUdp) return fail(EBADF);
        entries[i].fd_ = pool_current(fd_state(fd));
        entries[i].events_ = POLLIN;
        entries[i].ready = 0;
    }
    const double seconds = std::isfinite(timeout_seconds) && timeout_seconds > 0 ? timeout_seconds : 0.0;
    const long long deadline = now_ns() + static_cast<long long>(seconds * 1e9);
    // The kernel writes only the revents fields, which are `ready`.
    auto *waits = reinterpret_cast<struct pollfd *>(entries);
    for (;;) {
        long long left = deadline - now_ns();
        if (left < 0) left = 0;
        const struct timespec wait = {static_cast<time_t>(left / 1000000000LL), static_cast<long>(left % 1000000000LL)};
        const int ready = ppoll(waits, static_cast<nfds_t>(count), &wait, nullptr);
        if (ready >= 0) return ready;
        if (errno != EINTR) return SOCK_ERROR;
    }
}
