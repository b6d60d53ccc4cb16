// Internal to the socket layer: per-descriptor state and the shared time-out
// helpers. sock_header carries only the peer, the time-out and the descriptor,
// so what the layer must remember about an open socket (its kind, the time-out
// last given to the kernel) lives in a table indexed by descriptor number.
#ifndef SOCK_SOCK_INTERNAL_H
#define SOCK_SOCK_INTERNAL_H

#include <sys/socket.h>

#include "sock.h"

namespace sock_internal {

enum Kind : int { kNone = 0, kUdp = 1, kTcp = 2 };

struct FdState {
    int kind;              // Kind; accessed with relaxed atomics
    long long applied_timeout_us; // the time-out last set with SO_RCVTIMEO/SO_SNDTIMEO (UDP), 0: none
};

// The state of descriptor fd, created on first use; nullptr when fd is
// negative, beyond the table, or memory ran out.
FdState *fd_state(int fd);

int kind_of(int fd);
void set_kind(int fd, Kind kind);

// The time-out in seconds that a call on sock must honour.
double timeout_seconds(const sock_header *sock);

// Milliseconds since an arbitrary start, from the monotonic clock.
long long now_ms();

// Waits until fd is ready for events (POLLIN/POLLOUT) or deadline_ms passes.
// Returns 1 when ready, SOCK_TIMEOUT, or SOCK_ERROR.
int wait_ready(int fd, short events, long long deadline_ms);

// Fills addr with the recorded peer; false when the text is not an address.
bool peer_address(const sock_header *sock, struct sockaddr_storage *addr, socklen_t *addr_len);

// UDP and TCP halves, chosen by the descriptor's kind.
int udp_write(sock_header *sock, const void *buf, int len);
int udp_read(sock_header *sock, void *buf, int len, bool whole);
int tcp_write(sock_header *sock, const void *buf, int len, bool whole);
int tcp_read(sock_header *sock, void *buf, int len, bool whole);

}  // namespace sock_internal

#endif
