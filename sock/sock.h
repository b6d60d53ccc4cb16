/*
 * sock: the blocking POSIX socket layer under the bus-control library and the
 * module control component.
 *
 * Every call takes the address of a sock_header first. Results:
 *   >= 0  success (for reads and writes: the number of bytes moved)
 *   -2    the descriptor's time-out ran out; errno is ETIMEDOUT
 *   -1    any other failure; errno says which (see each call), so a caller
 *         may print strerror(errno)
 *
 * Time-outs: sock_open sets `timeout` to SOCK_DEFAULT_TIMEOUT seconds. A caller
 * may change it any time; every blocking call uses the value the field holds
 * when the call starts. A value that is not a positive finite number means
 * SOCK_DEFAULT_TIMEOUT. A call that times out has waited at least the
 * time-out and ends within the thread's timer slack (50 us by default) and
 * one wake-up after it, whatever the time-out and whether or not the receive
 * spins: the kernel's tick-based receive time-out carries at most the bulk of
 * a wait of 50 ms or more, ending a safe margin before the deadline, and
 * ppoll waits out the rest. A UDP receive takes nothing that arrives after
 * its deadline.
 *
 * UDP (sock_connect_udp): one datagram is one request or reply.
 *   - sock_write / sock_write_all send one datagram; sock_read receives one
 *     and returns its size (at most `len`, a longer one is cut); sock_read_all
 *     does the same but fails (-1, EBADMSG) on a datagram shorter than `len`.
 *   - A receive listens only for the reply to the latest send (a receive
 *     before any send listens on sockfd): nothing that arrived for an
 *     earlier request is taken, within these bounds. The connection sends
 *     its requests from SOCK_UDP_POOL_SIZE sockets on
 *     distinct local ports in turn, and a module answers to the port a
 *     request came from. A socket is checked before each use; one that
 *     received anything outside its own exchange, or whose receive timed
 *     out, is set aside with its port still held (for 5 seconds, at most 64
 *     per connection, the oldest released first) and a fresh socket takes
 *     its place. So a duplicate, or a late reply, is never taken unless it
 *     arrives while its own socket waits again, SOCK_UDP_POOL_SIZE - 1
 *     requests later. sockfd is the first of these sockets; the others are
 *     the layer's own and are closed with it.
 *   - sock_set_reply_match narrows it further for modules that echo the
 *     request's header in their replies.
 *   - The normal exchange costs one non-blocking check, one send and one
 *     receive; time-outs under 50 ms add one ppoll.
 *
 * Spinning receive (UDP and TCP): a receive first polls a non-blocking receive
 * for a short window, yielding the processor between checks, then blocks for
 * the rest of the time-out. The window follows the round trips the descriptor
 * sees (twice the smoothed round trip plus 5 us) and never exceeds the cap
 * (default 50 us) nor the time-out; the clock is read after every yield and
 * nothing is taken once the window has passed. A spin that catches nothing is
 * followed by 1, 3, 7 ... up to 63 receives that block at once; a module whose
 * round trips exceed 4 times the cap is never spun for. sock_set_spin(0) turns
 * it off. Spinning costs at most the cap of processor time per receive.
 * Results, time-outs and the rules above are the same with spinning on or off.
 *
 * TCP (sock_connect_tcp): a stream. sock_write / sock_read move what one call
 * can; sock_write_all / sock_read_all loop until `len` bytes have moved, within
 * one time-out for the whole call. A peer that closes before that is -1
 * (ECONNRESET).
 *
 * errno on -1, besides what the system calls report (ECONNREFUSED when the
 * module's port is closed, EMFILE, ...): EINVAL for a peer that is not a
 * dotted IPv4 address and port, a negative `len` or a bad match mask; EBADF
 * for a descriptor that is not connected; EBADMSG for a short datagram in
 * sock_read_all.
 *
 * A descriptor is used by one thread at a time; separate descriptors are
 * independent. Only descriptors this layer opened are ever closed.
 */
#ifndef SOCK_SOCK_H
#define SOCK_SOCK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SOCK_DEFAULT_TIMEOUT 1.0f

/* Spin cap in microseconds: the default, and the largest sock_set_spin accepts. */
#define SOCK_DEFAULT_SPIN_CAP_US 50
#define SOCK_MAX_SPIN_CAP_US 1000

#define SOCK_TIMEOUT (-2)
#define SOCK_ERROR (-1)

/* Sockets a UDP connection sends from in turn. */
#define SOCK_UDP_POOL_SIZE 4

typedef struct sock_header {
    char *ip_address; /* dotted IPv4 text; the layer keeps this pointer, the caller keeps the text alive */
    int32_t port;     /* peer port */
    float timeout;    /* seconds, see above */
    int32_t sockfd;   /* -1 while no socket is open */
} sock_header;

/* Records the peer and the default time-out; opens nothing yet.
 * Returns 0, or -1 when ip_address is not a dotted IPv4 address or port is not
 * in 1..65535 (the connects then fail with -1 too). */
int sock_open(sock_header *sock, char *ip_address, int port);

/* Creates the UDP sockets of a connection to the recorded peer; sockfd is the
 * first. Returns 0 or -1 (also for a peer that sock_open refused). A
 * descriptor still connected is disconnected first. */
int sock_connect_udp(sock_header *sock);

/* For modules that echo the request's header in their replies: from now on a
 * receive on this UDP connection passes over (and throws away) any datagram
 * whose byte i differs from byte i of the latest request, for every bit i
 * (0..7) set in mask, and goes on waiting until the time-out; a datagram
 * too short to carry such a byte is passed over too. 0 (the default after
 * every connect) takes every datagram. Returns 0, or -1 with errno EINVAL
 * (mask above 0xFF), EBADF (not connected) or EPROTOTYPE (a TCP descriptor). */
int sock_set_reply_match(sock_header *sock, unsigned mask);

/* Creates a TCP connection to the recorded peer within the time-out.
 * Returns 0, -2 on time-out, -1 on any other failure (refused, unreachable). */
int sock_connect_tcp(sock_header *sock);

/* One send of up to len bytes. Returns the bytes sent, -2 or -1. */
int sock_write(sock_header *sock, const void *buf, int len);

/* One receive of up to len bytes. Returns the bytes received (0: TCP peer closed), -2 or -1. */
int sock_read(sock_header *sock, void *buf, int len);

/* Sends all len bytes. Returns len, -2 or -1. */
int sock_write_all(sock_header *sock, const void *buf, int len);

/* Receives exactly len bytes. Returns len, -2 or -1. */
int sock_read_all(sock_header *sock, void *buf, int len);

/* Sets the spin cap for every descriptor of the process, in microseconds:
 * 0 turns spinning off; values are clamped to 0..SOCK_MAX_SPIN_CAP_US. */
void sock_set_spin(int cap_us);

/* The spin cap in force, in microseconds (0: spinning off). */
int sock_spin_cap(void);

/* Closes the connection's sockets and sets sockfd to -1; the recorded peer
 * stays, so a later connect opens new ones. A sockfd this layer did not open
 * (a record never connected) is left alone. Returns 0. */
int sock_disconnect(sock_header *sock);

/* As sock_disconnect. Safe to call more than once. Returns 0. */
int sock_close(sock_header *sock);

#ifdef __cplusplus
}
#endif

#endif /* SOCK_SOCK_H */
