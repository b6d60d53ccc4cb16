// Internal to the socket layer: per-descriptor state and the shared time-out
// and spin helpers. sock_header carries only the peer, the time-out and the
// descriptor, so what the layer must remember about an open socket (its kind,
// the time-out last given to the kernel, the round trips it has seen, the UDP
// pool behind it) lives in a table indexed by descriptor number. A descriptor
// is used by one thread at a time; the fields are touched with relaxed atomics
// only so that a number reused by another thread after close is never a data
// race.
#ifndef SOCK_SOCK_INTERNAL_H
#define SOCK_SOCK_INTERNAL_H

#include <sched.h>
#include <sys/socket.h>

#include <cerrno>

#include "sock.h"

namespace sock_internal {

// kUdp and kTcp: a descriptor handed to a caller in sock_header.sockfd.
// kUdpMember and kUdpParked: hidden descriptors of a UDP pool (see sock_pool.h).
// Only kUdp and kTcp descriptors are ever closed through a sock_header.
enum Kind : int { kNone = 0, kUdp = 1, kTcp = 2, kUdpMember = 3, kUdpParked = 4 };

// Sockets a UDP connection uses in turn, member 0 being sock_header.sockfd.
constexpr int kPoolSize = SOCK_UDP_POOL_SIZE;

struct FdState {
    int kind;                      // Kind
    long long applied_timeout_us;  // SO_RCVTIMEO/SO_SNDTIMEO last set (UDP), 0: none yet
    long long sent_at_ns;          // when the latest send left, 0: none yet
    long long round_trip_ns;       // smoothed send-to-reply time, 0: none seen yet
    unsigned spin_misses;          // spins in a row that caught nothing
    unsigned spin_skips;           // receives left that block without spinning

    // ---- a UDP connection (kind kUdp) ----
    int members[kPoolSize];    // members[0] is the descriptor itself
    int current;               // the member the latest send went out on, -1: none yet
    unsigned reply_match;      // bit i: reply byte i must equal request byte i
    unsigned char request[8];  // the first bytes of the latest request
    int request_bytes;         // how many of them there are
    int parked_first;          // oldest parked descriptor, -1: none
    int parked_last;           // newest parked descriptor, -1: none
    int parked_count;

    // ---- a parked descriptor (kind kUdpParked) ----
    long long parked_at_ns;
    int parked_next;  // the next newer parked descriptor, -1: none
};

template <typename T>
T load(const T &field) {
    return __atomic_load_n(&field, __ATOMIC_RELAXED);
}
template <typename T>
void store(T &field, T value) {
    __atomic_store_n(&field, value, __ATOMIC_RELAXED);
}

// The state of descriptor fd, created on first use; nullptr when fd is
// negative, beyond the table, or memory ran out.
FdState *fd_state(int fd);

int kind_of(int fd);
// Sets the kind and forgets everything else known about fd.
void set_kind(int fd, Kind kind);

// Result helpers that leave errno saying why, for every -1 and -2.
inline int fail(int error) {
    errno = error;
    return SOCK_ERROR;
}
inline int timed_out_status() {
    errno = ETIMEDOUT;
    return SOCK_TIMEOUT;
}

// The time-out in seconds that a call on sock must honour.
double timeout_seconds(const sock_header *sock);
long long timeout_ns(const sock_header *sock);

// Nanoseconds since an arbitrary start, from the monotonic clock (vDSO, no system call).
long long now_ns();

// Waits until fd is ready for events (POLLIN/POLLOUT) or deadline_ns passes
// (ppoll, so the wait ends within the timer slack of the deadline).
// Returns 1 when ready, SOCK_TIMEOUT, or SOCK_ERROR; errno set on both.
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

constexpr int kAgain = -100;  // nothing there yet (a non-blocking attempt)

// Calls attempt() until it returns anything but kAgain, yielding the processor
// between attempts, and gives up with kAgain once until_ns has passed. The
// clock is read after every yield and nothing is attempted after until_ns:
// a yield can last far longer than the window, and what arrives after it is
// not this call's to take. (pause stands in for sched_yield in tests.)
inline void yield_processor() { sched_yield(); }

template <typename Attempt, typename Pause = void (*)()>
int spin_until(long long until_ns, Attempt attempt, Pause pause = yield_processor) {
    for (;;) {
        const int result = attempt();
        if (result != kAgain) return result;
        if (now_ns() >= until_ns) return kAgain;
        pause();
        if (now_ns() >= until_ns) return kAgain;
    }
}

// ---- UDP and TCP halves, chosen by the descriptor's kind ----
int udp_write(sock_header *sock, const void *buf, int len);
int udp_read(sock_header *sock, void *buf, int len, bool whole);
int tcp_write(sock_header *sock, const void *buf, int len, bool whole);
int tcp_read(sock_header *sock, void *buf, int len, bool whole);

}  // namespace sock_internal

#endif
