/*
 * sock_group: one thread exchanging datagrams with many UDP peers at once.
 *
 * A group sends a round of requests to many peers with one sendmmsg per
 * socket and takes their replies with recvmmsg, so the system calls per
 * exchange are a fraction of those of one connection per peer. The sockets
 * are the group's own: SOCK_UDP_POOL_SIZE of them for every 64 peers (whose
 * replies then fit a socket's default receive buffer), not connected to
 * anyone, so every datagram is sorted by its sender here.
 *
 * Stale replies follow the rules of one connection (sock.h):
 *   - each peer sends its requests from its sockets in turn;
 *   - a datagram is taken as an exchange's reply only when it comes from the
 *     peer's own address and port, on the socket the request went out on,
 *     while the exchange is in flight, and (with a reply match) when it
 *     echoes the request;
 *   - before a socket is used, what waits on it is read and sorted first;
 *   - whatever else a peer sends to a socket (a copy, a late reply, one that
 *     does not match), and a time-out on it, spoils that socket for that
 *     peer: when the peer's turn comes to it again, a fresh socket takes its
 *     place for all the peers that share it, and the old one keeps its port,
 *     out of use (parked), for 5 seconds, at most 64 for every 64 peers
 *     (a replaced socket that exchanges still wait on is read until they
 *     end, and parked then).
 * So a copy or a late reply is taken only if it arrives on its socket while
 * the same peer waits there again, SOCK_UDP_POOL_SIZE - 1 requests later.
 * Datagrams from anyone who is not a peer are thrown away.
 *
 * Errors: an ICMP error about a request (a closed port: ECONNREFUSED) ends
 * that peer's exchange with -1 and the error; the others go on. A report the
 * kernel drops for want of room in a full receive buffer leaves the exchange
 * to time out.
 *
 * Memory: sock_group_open takes all a group needs; sending and receiving
 * allocate nothing.
 *
 * Descriptors: SOCK_UDP_POOL_SIZE for every 64 peers, up to 64 parked for
 * every 64 peers, and the replaced sockets that exchanges still wait on (one
 * for each such exchange at most).
 *
 * Time-outs: a time-out of +infinity means no limit; 0, less, or not a number
 * means not waiting at all.
 *
 * A group is used by one thread at a time. Its peers are named by the index
 * sock_group_add returned. The connections a group was built from are only
 * read for their peer and their reply match (sock_set_reply_match, read at
 * every send); their own sockets are not used.
 */
#ifndef SOCK_SOCK_GROUP_H
#define SOCK_SOCK_GROUP_H

#include "sock.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct sock_group sock_group;

/* One request and its reply. The caller fills the first five fields and
 * keeps the record (and its buffers) in place while it is in flight. */
typedef struct sock_exchange {
    int peer;            /* from sock_group_add */
    const void *request; /* the datagram to send */
    int request_len;
    void *reply;   /* room for the reply datagram */
    int reply_len; /* a longer reply is cut to this */
    int result;    /* out: the reply's size, SOCK_TIMEOUT or SOCK_ERROR */
    int error;     /* out: errno with SOCK_ERROR, ETIMEDOUT with SOCK_TIMEOUT, else 0 */
} sock_exchange;

/* Makes a group for up to `capacity` peers whose replies are at most
 * `max_reply` bytes (longer ones are cut there). Returns NULL with errno
 * EINVAL (either below 1) or ENOMEM. */
sock_group *sock_group_open(int capacity, int max_reply);

/* Adds the peer of a UDP connection (sock_open'ed; connecting it is not
 * needed). Returns the peer's index (0, 1, ... in the order added), or -1
 * with errno ENOSPC (full), EINVAL (no dotted IPv4 peer), EEXIST (a peer
 * with that address and port is in the group already: its replies could not
 * be told apart) or what making the group's sockets failed with. */
int sock_group_add(sock_group *group, const sock_header *conn);

/* Sends the requests of `count` exchanges, at most one in flight per peer.
 * Each one is then in flight (result 0, error EINPROGRESS) or ended: -1 with
 * errno in `error` (EINVAL for a peer out of range, a negative length or a
 * missing buffer; EBUSY for a peer with an exchange in flight already, or
 * one whose ended exchange sock_group_receive has not handed out yet; what
 * the send reported, or an error report about it read while the call went
 * on), or -2 when the sockets stayed full for timeout_seconds. One that
 * ended here is not handed out by sock_group_receive. Returns the number now
 * in flight from this call, or -1 with errno EINVAL for a negative count. */
int sock_group_send(sock_group *group, sock_exchange *const *exchanges, int count, float timeout_seconds);

/* Waits up to timeout_seconds (0 or less: not at all) for replies, and puts
 * the exchanges that ended since the last call (their reply came, or an
 * error report did) in done[0..], at most `room` of them; the rest wait for
 * the next call. Returns how many it put there: 0 when the time passed or
 * nothing is in flight, -1 with errno when the wait itself failed. */
int sock_group_receive(sock_group *group, float timeout_seconds, sock_exchange **done, int room);

/* Ends every exchange still in flight with SOCK_TIMEOUT (errno ETIMEDOUT in
 * `error`); their late replies are never taken. Those that ended before but
 * were not handed out yet are not handed out any more: their records hold
 * their results. Returns how many ended here. */
int sock_group_abandon(sock_group *group);

/* The number of exchanges in flight. */
int sock_group_in_flight(const sock_group *group);

/* Closes the group's sockets, parked ones included, and frees it. Exchanges in
 * flight are abandoned first. NULL is allowed. */
void sock_group_close(sock_group *group);

#ifdef __cplusplus
}
#endif

#endif /* SOCK_SOCK_GROUP_H */
