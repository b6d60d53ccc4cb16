// Internal to the socket layer: per-descriptor state and the shared time-out
// and spin helpers. sock_header carries only the peer, the time-out and the
// descriptor, so what the layer must remember about an open socket (its kind,
// the time-out last given to the kernel, the round trips it has seen) lives in
// a table indexed by descriptor number. A descriptor is used by one thread at
// a time; the fields are touched with relaxed atomics only so that a number
// reused by another thread after close is never a data race.
#ifndef SOCK_SOCK_INTERNAL_H
#define SOCK_SOCK_INTERNAL_H

#include <sys/socket.h>

#include "sock.h"

namespace sock_internal {

enum Kind : int { kNone = 0, kUdp = 1, kTcp = 2 };

struct FdState {
    int kind;                     // Kind
    long long applied_timeout_us; // SO_RCVTIMEO/SO_SNDTIMEO last set (UDP), 0: none yet
    long long sent_at_ns;         // when the latest send left, 0: none yet
    long long round_trip_ns;      // smoothed send-to-reply time, 0: none seen yet
    unsigned spin_misses;         // spins in a row that caught nothing
    unsigned spin_skips;          // receives left that block without spinning
};

template <typename T>
T load(const T &field) { return __atomic_load_n(&field, __ATOMIC_RELAXED); }
template <typename T>
void store(T &field, T value) { __atomic_store_n(&field, value, __ATOMIC_RELAXED); }

// The state of descriptor fd, created on first use; nullptr when fd is
// negative, beyond the table, or memory ran out.
FdState *fd_state(int fd);

int kind_of(int fd);
// Sets the kind and forgets everything else known about fd.
void set_kind(int fd, Kind kind);
// A fresh socket under the same descriptor: the kernel time-out must be set
// again; the round trips seen so far still describe the module.
void forget_kernel_timeout(int fd);

// The time-out in seconds that a call on sock must honour.
double timeout_seconds(const sock_header *sock);
long long timeout_ns(const sock_header *sock);

// Nanoseconds since an arbitrary start, from the monotonic clock (vDSO, no system call).
long long now_ns();

// Waits until fd is ready for events (POLLIN/POLLOUT) or deadline_ns passes.
// Returns 1 when ready, SOCK_TIMEOUT, or SOCK_ERROR.
int wait_ready(int fd, short events, long long deadline_ns);

// Fills addr with the recorded peer; false when it is not an IPv4 address and port.
bool peer_address(const sock_header *sock, struct sockaddr_storage *addr, socklen_t *addr_len);

// ---- spinning receive (sock_spin.cpp) ----

// Remembers that a request just left on fd.
void note_sent(FdState *state);
// Feeds the time since the latest send into the round-trip estimate.
void note_reply(FdState *state);
// How long the next receive on fd may spin before it blocks, in ns; 0: not at all.
long long spin_window_ns(FdState *state);
// Tells the policy whether the spin it allowed caught the reply.
void note_spin(FdState *state, bool caught);

constexpr int kSpinMissed = -100;
// Polls a non-blocking receive until bytes arrive or window_ns passes.
// Returns the recv() result (>= 0), kSpinMissed, or SOCK_ERROR with errno set.
int spin_receive(int fd, void *buf, int len, long long window_ns);

// ---- UDP and TCP halves, chosen by the descriptor's kind ----
int udp_write(sock_header *sock, const void *buf, int len);
int udp_read(sock_header *sock, void *buf, int len, bool whole);
int tcp_write(sock_header *sock, const void *buf, int len, bool whole);
int tcp_read(sock_header *sock, void *buf, int len, bool whole);

}  // namespace sock_internal

#endif
