/*
 * sock: the blocking POSIX socket layer under the bus-control library and the
 * module control component.
 *
 * Every call takes the address of a sock_header first. Results:
 *   >= 0  success (for reads and writes: the number of bytes moved)
 *   -2    the descriptor's time-out ran out
 *   -1    any other failure
 *
 * Time-outs: sock_open sets `timeout` to SOCK_DEFAULT_TIMEOUT seconds. A caller
 * may change it any time; every blocking call uses the value the field holds
 * when the call starts. A value that is not a positive finite number means
 * SOCK_DEFAULT_TIMEOUT.
 *
 * UDP (sock_connect_udp): the socket is connected, so only datagrams from the
 * module's address and port are heard. One datagram is one request or reply:
 *   - sock_write / sock_write_all first throw away any datagram already
 *     waiting (a duplicate or a reply to an earlier request), then send one
 *     datagram;
 *   - sock_read receives one datagram and returns its size (at most `len`);
 *     sock_read_all does the same but fails with -1 on a datagram shorter than
 *     `len`;
 *   - after a receive times out the layer moves to a fresh socket (same
 *     descriptor number, new local port), so a reply that arrives late reaches
 *     a closed port and can never be taken for the reply to a later request.
 * On the normal path one transaction costs one non-blocking check, one send
 * and one receive.
 *
 * Spinning receive (UDP and TCP): a receive first polls a non-blocking receive
 * for a short window, yielding the processor between checks, then blocks for
 * the rest of the time-out. The window follows the round trips the descriptor
 * sees (twice the smoothed round trip plus 5 us) and never exceeds the cap
 * (default 50 us) nor the time-out. A spin that catches nothing is followed by
 * 1, 3, 7 ... up to 63 receives that block at once; a module whose round trips
 * exceed 4 times the cap is never spun for. sock_set_spin(0) turns it off.
 *   Speed: against a module that answers at once (hardware, or the emulator
 *   with --busy-poll) a 4-byte read takes about 6 us instead of 25 (4.4 times
 *   the transactions per second of a blocking ping-pong, on separate cores).
 *   Against a peer that sleeps between requests it gains less (2.6 times back
 *   to back on separate cores; nothing when the peer runs in the same process).
 *   CPU cost: at most the cap of busy waiting per receive; measured, about
 *   6 us per transaction against a prompt module (the same as blocking), and up
 *   to 20 us more than blocking against a sleeping peer in the same process.
 * Results and the stale-reply rules are the same with spinning on or off;
 * a time-out is never shorter than asked in either mode (without spinning the
 * kernel's timer granularity may add a few milliseconds).
 *
 * TCP (sock_connect_tcp): a stream. sock_write / sock_read move what one call
 * can; sock_write_all / sock_read_all loop until `len` bytes have moved, within
 * one time-out for the whole call. A peer that closes before that is -1.
 *
 * A descriptor is used by one thread at a time; separate descriptors are
 * independent.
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

/* Creates a UDP socket connected to the recorded peer. Returns 0 or -1 (also
 * for a peer that sock_open refused). */
int sock_connect_udp(sock_header *sock);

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

/* Closes the socket; the recorded peer stays, so a later connect opens a new one. Returns 0. */
int sock_disconnect(sock_header *sock);

/* Closes the socket if one is still open. Safe to call more than once. Returns 0. */
int sock_close(sock_header *sock);

#ifdef __cplusplus
}
#endif

#endif /* SOCK_SOCK_H */
