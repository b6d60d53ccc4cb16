// Internal to the socket layer: the sockets behind one UDP connection.
//
// The bus protocol carries no sequence number, so the only thing that tells
// one reply from another is where it arrives. A connection therefore keeps
// kPoolSize sockets on distinct local ports and sends each request on the
// next one in turn; the module answers to the port a request came from, so a
// copy of a reply lands on a socket that is not waiting for anything. Member
// 0 is the descriptor the caller holds (sock_header.sockfd); the others are
// hidden descriptors of the layer.
//
// Two rules keep a copy from being taken later:
//   - before a member is used again it is checked with one non-blocking
//     receive; a member that received anything outside its own exchange is
//     parked and a fresh socket takes its place (more copies may be on their
//     way to that port);
//   - a member whose receive timed out is parked the same way, so the late
//     reply lands on a port that is still held rather than on a port the
//     kernel may hand to a new socket.
// A parked socket stays open, unused, for kParkSeconds; at most kMaxParked
// are kept per connection, the oldest released first. Parked sockets are
// released when another one is parked and at disconnect.
//
// The state lives in the FdState of member 0 (and, for the parked list, of
// each parked descriptor). One thread uses a connection at a time. These
// functions are the pieces a caller that serves many connections from one
// thread needs: pick the member for the next request, take a reply from it,
// retire it after a time-out.
#ifndef SOCK_SOCK_POOL_H
#define SOCK_SOCK_POOL_H

#include "sock_internal.h"

namespace sock_internal {

constexpr long long kParkSeconds = 5;
constexpr int kMaxParked = 64;
// Receives spent clearing error reports (ICMP) from a member before a send.
constexpr int kMaxCleared = 128;

// Opens the sockets of a new connection to sock's peer. Returns the
// descriptor for sock->sockfd (member 0), or SOCK_ERROR with errno set.
int pool_open(const sock_header *sock);

// Closes every member and every parked socket of the connection whose member
// 0 is fd (kind kUdp).
void pool_close(int fd);

// Moves the connection on to its next member and makes sure nothing is
// waiting on it (replacing it when something is). Returns the member's
// descriptor, or SOCK_ERROR with errno set when no clean socket can be had.
int pool_advance(const sock_header *sock, FdState *owner);

// The member the latest send went out on (member 0 before any send).
int pool_current(const FdState *owner);

// Parks the current member and puts a fresh socket in its place (after its
// receive timed out). When no fresh socket can be made the member stays.
void pool_retire_current(const sock_header *sock, FdState *owner);

// Adds fd (a socket nobody else uses) to owner's parked set, then releases
// what has been parked for kParkSeconds or beyond kMaxParked, oldest first.
// owner is a connection's FdState, or one a caller keeps for its own sockets
// (parked_first and parked_last -1 to start).
void pool_park(FdState *owner, int fd);

// Closes the socket parked longest in owner's set. False when none is parked.
bool pool_release_oldest_parked(FdState *owner);

// Remembers the first bytes of the request just sent, for the reply match.
void pool_note_request(FdState *owner, const void *buf, int len);

// True when the reply matches the latest request in every byte the
// connection's reply match names; a reply too short to carry a named byte
// does not match.
bool pool_reply_matches(const FdState *owner, const unsigned char *reply, int len);

// How many sockets are parked now (for tests of the layer).
int pool_parked_count(const FdState *owner);

}  // namespace sock_internal

#endif
