// What the UDP and TCP halves share: the descriptor record, the per-descriptor
// table, the time-out helpers and the calls that dispatch by kind.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "sock_internal.h"
#include "sock_pool.h"

namespace sock_internal {

namespace {

// Chunks of the descriptor table are created on first use and kept for the
// life of the process, so a lookup never takes a lock.
constexpr int kChunkBits = 10;
constexpr int kChunkSize = 1 << kChunkBits;
constexpr int kChunks = 1024;  // descriptors up to 1M
FdState *chunks[kChunks];

// Longest wait handed to the kernel; longer time-outs are cut to this.
constexpr double kMaxTimeoutSeconds = 1e6;

}  // namespace

FdState *fd_state(int fd) {
    if (fd < 0) return nullptr;
    const int chunk = fd >> kChunkBits;
    if (chunk >= kChunks) return nullptr;
    FdState *table = __atomic_load_n(&chunks[chunk], __ATOMIC_ACQUIRE);
    if (table == nullptr) {
        auto *fresh = static_cast<FdState *>(std::calloc(kChunkSize, sizeof(FdState)));
        if (fresh == nullptr) return nullptr;
        FdState *expected = nullptr;
        if (__atomic_compare_exchange_n(&chunks[chunk], &expected, fresh, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
            table = fresh;
        } else {
            std::free(fresh);
            table = expected;
        }
    }
    return &table[fd & (kChunkSize - 1)];
}

int kind_of(int fd) {
    FdState *state = fd_state(fd);
    return state ? load(state->kind) : kNone;
}

void set_kind(int fd, Kind kind) {
    if (FdState *state = fd_state(fd)) {
        store(state->kind, static_cast<int>(kind));
        store(state->applied_timeout_us, 0LL);
        store(state->sent_at_ns, 0LL);
        store(state->round_trip_ns, 0LL);
        store(state->spin_misses, 0u);
        store(state->spin_skips, 0u);
        for (int &member : state->members) store(member, -1);
        store(state->current, 0);
        store(state->reply_match, 0u);
        store(state->request_bytes, 0);
        store(state->parked_first, -1);
        store(state->parked_last, -1);
        store(state->parked_count, 0);
        store(state->parked_at_ns, 0LL);
        store(state->parked_next, -1);
    }
}

double timeout_seconds(const sock_header *sock) {
    const double seconds = sock->timeout;
    if (!std::isfinite(seconds) || seconds <= 0) return SOCK_DEFAULT_TIMEOUT;
    return seconds < kMaxTimeoutSeconds ? seconds : kMaxTimeoutSeconds;
}

long long timeout_ns(const sock_header *sock) { return static_cast<long long>(timeout_seconds(sock) * 1e9); }

long long now_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

int wait_ready(int fd, short events, long long deadline_ns) {
    for (;;) {
        const long long left = deadline_ns - now_ns();
        if (left <= 0) return timed_out_status();
        struct timespec wait = {static_cast<time_t>(left / 1000000000LL), static_cast<long>(left % 1000000000LL)};
        struct pollfd pfd = {fd, events, 0};
        const int ready = ppoll(&pfd, 1, &wait, nullptr);
        if (ready > 0) return 1;
        if (ready == 0) return timed_out_status();
        if (errno != EINTR) return SOCK_ERROR;
    }
}

bool peer_address(const sock_header *sock, struct sockaddr_storage *addr, socklen_t *addr_len) {
    // A port outside 1..65535 would be cut to 16 bits and reach some other port.
    if (sock->ip_address == nullptr || sock->port < 1 || sock->port > 65535) return false;
    std::memset(addr, 0, sizeof *addr);
    auto *in = reinterpret_cast<struct sockaddr_in *>(addr);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(sock->port));
    if (inet_pton(AF_INET, sock->ip_address, &in->sin_addr) != 1) return false;
    *addr_len = sizeof *in;
    return true;
}

}  // namespace sock_internal

using namespace sock_internal;

extern "C" {

int sock_open(sock_header *sock, char *ip_address, int port) {
    sock->ip_address = ip_address;
    sock->port = port;
    sock->timeout = SOCK_DEFAULT_TIMEOUT;
    sock->sockfd = -1;
    struct sockaddr_storage addr;
    socklen_t addr_len;
    if (!peer_address(sock, &addr, &addr_len)) return fail(EINVAL);
    return 0;
}

int sock_write(sock_header *sock, const void *buf, int len) {
    switch (kind_of(sock->sockfd)) {
    case kUdp: return udp_write(sock, buf, len);
    case kTcp: return tcp_write(sock, buf, len, false);
    default: return fail(EBADF);
    }
}

int sock_write_all(sock_header *sock, const void *buf, int len) {
    switch (kind_of(sock->sockfd)) {
    case kUdp: return udp_write(sock, buf, len);  // a datagram goes whole or not at all
    case kTcp: return tcp_write(sock, buf, len, true);
    default: return fail(EBADF);
    }
}

int sock_read(sock_header *sock, void *buf, int len) {
    switch (kind_of(sock->sockfd)) {
    case kUdp: return udp_read(sock, buf, len, false);
    case kTcp: return tcp_read(sock, buf, len, false);
    default: return fail(EBADF);
    }
}

int sock_read_all(sock_header *sock, void *buf, int len) {
    switch (kind_of(sock->sockfd)) {
    case kUdp: return udp_read(sock, buf, len, true);
    case kTcp: return tcp_read(sock, buf, len, true);
    default: return fail(EBADF);
    }
}

// Only descriptors this layer opened are closed: a record that was never
// connected (zero-filled, say) names descriptor 0, which is someone else's.
int sock_disconnect(sock_header *sock) {
    const int fd = sock->sockfd;
    if (fd < 0) return 0;
    switch (kind_of(fd)) {
    case kUdp: pool_close(fd); break;
    case kTcp:
        set_kind(fd, kNone);
        close(fd);
        break;
    default: break;
    }
    sock->sockfd = -1;
    return 0;
}

int sock_close(sock_header *sock) { return sock_disconnect(sock); }

}  // extern "C"
