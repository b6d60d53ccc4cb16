// The sockets behind one UDP connection: see sock_pool.h.
#include "sock_pool.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>

namespace sock_internal {

namespace {

int open_connected(const struct sockaddr_storage &peer, socklen_t peer_len) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return SOCK_ERROR;
    if (connect(fd, reinterpret_cast<const struct sockaddr *>(&peer), peer_len) != 0) {
        const int error = errno;
        close(fd);
        return fail(error);
    }
    return fd;
}

// True when the kernel gave the socket the peer's own address and port as its
// local end. That can happen when the peer is a local port of the ephemeral
// range that nothing holds: the socket is then connected to itself and would
// read its own request back as the reply.
bool connected_to_itself(int fd, const struct sockaddr_storage &peer) {
    struct sockaddr_in local;
    socklen_t local_len = sizeof local;
    if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&local), &local_len) != 0) return false;
    const auto *remote = reinterpret_cast<const struct sockaddr_in *>(&peer);
    return local.sin_port == remote->sin_port && local.sin_addr.s_addr == remote->sin_addr.s_addr;
}

// A UDP socket connected to sock's peer on a local port of its own, or
// SOCK_ERROR with errno set.
int new_connected_socket(const sock_header *sock) {
    struct sockaddr_storage peer;
    socklen_t peer_len;
    if (!peer_address(sock, &peer, &peer_len)) return fail(EINVAL);
    const int fd = open_connected(peer, peer_len);
    if (fd < 0 || !connected_to_itself(fd, peer)) return fd;
    // Made while the first one still holds that port, so the second gets another.
    const int other = open_connected(peer, peer_len);
    close(fd);
    return other;
}

enum class Waiting { nothing, datagram, unclear };

// What one non-blocking receive finds on fd. Error reports left by earlier
// exchanges (ECONNREFUSED from an ICMP message) are cleared on the way.
Waiting check_empty(int fd) {
    for (int i = 0; i < kMaxCleared; ++i) {
        char byte;
        const ssize_t n = recv(fd, &byte, sizeof byte, MSG_DONTWAIT | MSG_TRUNC);
        if (n >= 0) return Waiting::datagram;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return Waiting::nothing;
    }
    return Waiting::unclear;
}

// Parks member i of the connection and puts a fresh socket in its place.
// Member 0 keeps its descriptor number: the old socket moves to a new number
// and the fresh one takes its place. False (nothing changed, errno set) when
// no fresh socket could be made.
bool replace_member(const sock_header *sock, FdState *owner, int i) {
    int fresh = new_connected_socket(sock);
    // Out of local ports: the port parked longest is the one least likely to
    // see a late reply still, so it goes back first.
    while (fresh < 0 && (errno == EAGAIN || errno == EADDRINUSE || errno == EADDRNOTAVAIL) &&
           load(owner->parked_count) > 0) {
        pool_release_oldest_parked(owner);
        fresh = new_connected_socket(sock);
    }
    if (fresh < 0) return false;
    const int member = load(owner->members[i]);
    if (i > 0) {
        pool_park(owner, member);
        set_kind(fresh, kUdpMember);
        store(owner->members[i], fresh);
        return true;
    }
    const int moved = fcntl(member, F_DUPFD_CLOEXEC, 0);
    if (moved < 0 || dup3(fresh, member, O_CLOEXEC) < 0) {
        const int error = errno;
        if (moved >= 0) close(moved);
        close(fresh);
        errno = error;
        return false;
    }
    close(fresh);
    store(owner->applied_timeout_us, 0LL);  // a new socket under the old number
    pool_park(owner, moved);
    return true;
}

}  // namespace

bool pool_release_oldest_parked(FdState *owner) {
    const int oldest = load(owner->parked_first);
    if (oldest < 0) return false;
    FdState *state = fd_state(oldest);
    const int next = state ? load(state->parked_next) : -1;
    store(owner->parked_first, next);
    if (next < 0) store(owner->parked_last, -1);
    store(owner->parked_count, load(owner->parked_count) - 1);
    set_kind(oldest, kNone);
    close(oldest);
    return true;
}

void pool_park(FdState *owner, int fd) {
    FdState *state = fd_state(fd);
    if (state == nullptr) {  // cannot be tracked: let it go rather than leak it
        close(fd);
        return;
    }
    const long long now = now_ns();
    set_kind(fd, kUdpParked);
    store(state->parked_at_ns, now);
    store(state->parked_next, -1);
    const int last = load(owner->parked_last);
    if (last >= 0) {
        if (FdState *previous = fd_state(last)) store(previous->parked_next, fd);
    } else {
        store(owner->parked_first, fd);
    }
    store(owner->parked_last, fd);
    store(owner->parked_count, load(owner->parked_count) + 1);

    while (load(owner->parked_count) > kMaxParked) pool_release_oldest_parked(owner);
    for (;;) {
        const int oldest = load(owner->parked_first);
        const FdState *oldest_state = oldest >= 0 ? fd_state(oldest) : nullptr;
        if (oldest_state == nullptr || now - load(oldest_state->parked_at_ns) < kParkSeconds * 1000000000LL) break;
        pool_release_oldest_parked(owner);
    }
}

int pool_open(const sock_header *sock) {
    int fds[kPoolSize];
    for (int i = 0; i < kPoolSize; ++i) {
        fds[i] = new_connected_socket(sock);
        if (fds[i] < 0) {
            const int error = errno;
            for (int j = 0; j < i; ++j) close(fds[j]);
            return fail(error);
        }
    }
    FdState *owner = fd_state(fds[0]);
    bool tracked = owner != nullptr;
    for (int i = 1; i < kPoolSize && tracked; ++i) tracked = fd_state(fds[i]) != nullptr;
    if (!tracked) {
        for (int fd : fds) close(fd);
        return fail(ENOMEM);
    }
    set_kind(fds[0], kUdp);
    for (int i = 0; i < kPoolSize; ++i) {
        if (i > 0) set_kind(fds[i], kUdpMember);
        store(owner->members[i], fds[i]);
    }
    store(owner->current, -1);  // the first send goes out on member 0
    store(owner->reply_match, 0u);
    store(owner->request_bytes, 0);
    store(owner->parked_first, -1);
    store(owner->parked_last, -1);
    store(owner->parked_count, 0);
    return fds[0];
}

void pool_close(int fd) {
    FdState *owner = fd_state(fd);
    if (owner == nullptr) return;
    while (load(owner->parked_first) >= 0) pool_release_oldest_parked(owner);
    for (int i = 1; i < kPoolSize; ++i) {
        const int member = load(owner->members[i]);
        set_kind(member, kNone);
        close(member);
    }
    set_kind(fd, kNone);
    close(fd);
}

int pool_advance(const sock_header *sock, FdState *owner) {
    const int next = (load(owner->current) + 1) % kPoolSize;
    store(owner->current, next);
    int fd = load(owner->members[next]);
    Waiting waiting = check_empty(fd);
    if (waiting == Waiting::nothing) return fd;
    if (replace_member(sock, owner, next)) return load(owner->members[next]);
    // No fresh socket to be had: this one may be used only once it is empty.
    const int why = errno;
    for (int i = 0; i < kMaxCleared && waiting == Waiting::datagram; ++i) waiting = check_empty(fd);
    return waiting == Waiting::nothing ? fd : fail(why);
}

int pool_current(const FdState *owner) {
    const int current = load(owner->current);
    return load(owner->members[current < 0 ? 0 : current]);
}

void pool_retire_current(const sock_header *sock, FdState *owner) {
    const int current = load(owner->current);
    replace_member(sock, owner, current < 0 ? 0 : current);
}

void pool_note_request(FdState *owner, const void *buf, int len) {
    const int bytes = len < 8 ? len : 8;
    const auto *request = static_cast<const unsigned char *>(buf);
    for (int i = 0; i < bytes; ++i) store(owner->request[i], request[i]);
    store(owner->request_bytes, bytes);
}

bool pool_reply_matches(const FdState *owner, const unsigned char *reply, int len) {
    const unsigned mask = load(owner->reply_match);
    const int request_bytes = load(owner->request_bytes);
    for (int i = 0; i < 8; ++i) {
        if ((mask & (1u << i)) == 0) continue;
        if (i >= len || i >= request_bytes || reply[i] != load(owner->request[i])) return false;
    }
    return true;
}

int pool_parked_count(const FdState *owner) { return load(owner->parked_count); }

}  // namespace sock_internal
