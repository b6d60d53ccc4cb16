// Many UDP peers from one thread: see sock_group.h.
//
// Peers come in lanes of kLanePeers; each lane has kPoolSize unconnected
// sockets of its own, and each peer sends from them in turn, as one
// connection does from its pool. A round of requests leaves with one
// sendmmsg per socket and the replies come in with recvmmsg; since the
// sockets are not connected, the kernel filters nothing and every datagram
// is sorted here by its sender, the socket it came to and the state of that
// sender's exchange.
#include "sock_group.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

// After <ctime>: it needs struct timespec.
#include <linux/errqueue.h>

#include "sock_internal.h"
#include "sock_pool.h"

namespace {

using namespace sock_internal;

// Peers that share one set of sockets: their replies to one round fit the
// default receive buffer of a socket (about 160 datagrams of 263 bytes).
constexpr int kLanePeers = 64;
constexpr int kBatch = kLanePeers;  // datagrams per recvmmsg
// More datagrams than a socket's receive buffer can hold, so one read takes
// all that waited when it began, however fast others come behind them.
constexpr int kMaxBatchesPerRead = 64;
// Error reports read from one socket at a time, and retries of a send that
// a pending error report failed.
constexpr int kMaxErrorReports = 128;
constexpr int kRequestBytesKept = 8;
// Sockets made in a row that each landed on a peer's port before giving up.
constexpr int kMaxPortTries = 8;
// What each socket asks the kernel for; it may grant less.
constexpr int kReceiveBufferBytes = 1 << 20;

struct Socket {
    int fd;
    int in_flight;  // exchanges waiting for their reply on it
    int lane;
    int member;             // its place in the lane, -1 once replaced (read until in_flight is 0)
    unsigned long read_in;  // the latest send that read what waited on it
};

struct Peer {
    uint32_t ip;    // network order
    uint16_t port;  // network order
    const sock_header *conn;
    int lane;
    int turn;          // the member its latest request went out on, -1: none yet
    unsigned spoiled;  // bit m: member m of its lane is not to be sent from by it
    Socket *on;        // where its exchange in flight went out, nullptr: none
    sock_exchange *exchange;
    unsigned match;
    unsigned char request[kRequestBytesKept];
    int request_bytes;
    bool reported;          // its ended exchange waits in `done` to be handed out
    unsigned long sent_in;  // the send its exchange in flight left in
};

uint64_t key_of(uint32_t ip, uint16_t port) { return (static_cast<uint64_t>(ip) << 16) | port; }

size_t slot_of(uint64_t key, size_t mask) { return static_cast<size_t>((key * 0x9E3779B97F4A7C15ULL) >> 32) & mask; }

}  // namespace

struct sock_group {
    int capacity;
    int size;
    int max_reply;
    int lane_count;
    Peer *peers;  // capacity
    int *table;   // peer index + 1 by address, 0: empty; table_mask + 1 slots
    size_t table_mask;

    Socket *sockets;  // lane_count * kPoolSize + capacity records
    Socket **free_sockets;
    int free_count;
    Socket **members;  // lane_count * kPoolSize: lane l's member m at l * kPoolSize + m, nullptr: none yet
    Socket **live;     // every record in use, members and replaced ones still read
    int live_count;

    // Each lane's parked sockets, kept as a connection keeps its own
    // (sock_pool.h): lane_count records, used for their parked set only.
    FdState *parking;

    int in_flight;
    sock_exchange **done;  // capacity: ended, not yet handed out
    int done_count;

    // A send: the messages of one socket at a time.
    struct mmsghdr *send_msgs;  // capacity
    struct iovec *send_iov;
    struct sockaddr_in *send_to;
    Peer **send_peers;          // capacity: the peers of the exchanges being sent, in order
    int *send_on;               // capacity: the member each one goes out on (lane * kPoolSize + member)
    Peer **send_sorted;         // capacity: the same peers, by socket; the send arrays follow this order
    int *bucket_start;          // lane_count * kPoolSize + 1
    unsigned long send_serial;  // counts the calls of sock_group_send
    unsigned long sending;      // send_serial while its messages leave, else 0

    struct mmsghdr recv_msgs[kBatch];
    struct iovec recv_iov[kBatch];
    struct sockaddr_in recv_from[kBatch];
    unsigned char *recv_bytes;  // kBatch * max_reply

    struct pollfd *polls;  // lane_count * kPoolSize + capacity
    Socket **poll_sockets;

    // The spinning receive's state, as one connection's: the time a wait
    // takes until its first reply stands in for the round trip.
    FdState spin;
};

namespace {

// ---- sockets ----

bool lane_has_port(const sock_group *g, int lane, uint16_t port) {
    for (int i = 0; i < g->size; ++i)
        if (g->peers[i].lane == lane && g->peers[i].port == port) return true;
    return false;
}

uint16_t local_port(int fd) {
    struct sockaddr_in local;
    socklen_t len = sizeof local;
    if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&local), &len) != 0) return 0;
    return local.sin_port;
}

int bound_socket() {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return SOCK_ERROR;
    const int on = 1;
    const int bytes = kReceiveBufferBytes;
    struct sockaddr_in any {};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    if (setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on) != 0 ||
        bind(fd, reinterpret_cast<const struct sockaddr *>(&any), sizeof any) != 0) {
        const int error = errno;
        close(fd);
        return fail(error);
    }
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);  // the system's cap may apply
    return fd;
}

// A socket for a lane on a port of its own. A local peer's port is never
// taken: a request sent to it would come back as that peer's reply.
int fresh_fd(sock_group *g, int lane) {
    int fd = bound_socket();
    // Out of local ports: the port parked longest goes back first.
    while (fd < 0 && (errno == EADDRINUSE || errno == EAGAIN) && pool_release_oldest_parked(&g->parking[lane]))
        fd = bound_socket();
    // Each one on a peer's port is held while the next is made, so that one
    // gets another port.
    int held[kMaxPortTries];
    int holding = 0;
    while (fd >= 0 && lane_has_port(g, lane, local_port(fd))) {
        if (holding == kMaxPortTries) {
            close(fd);
            fd = fail(EADDRINUSE);
            break;
        }
        held[holding++] = fd;
        fd = bound_socket();
    }
    const int error = errno;
    while (holding > 0) close(held[--holding]);
    errno = error;
    return fd;
}

// A replaced socket whose last exchange ended goes to the parked ones.
void settle_replaced(sock_group *g, Socket *s) {
    if (s->member >= 0 || s->in_flight > 0) return;
    pool_park(&g->parking[s->lane], s->fd);
    for (int i = 0; i < g->live_count; ++i)
        if (g->live[i] == s) {
            g->live[i] = g->live[--g->live_count];
            break;
        }
    g->free_sockets[g->free_count++] = s;
}

// Puts a fresh socket in member m of a lane. The old one is parked, or, while
// exchanges wait on it, read until they end. The lane's peers may all send
// from the new one. False, with errno, when no socket could be made.
bool replace_member(sock_group *g, int lane, int m) {
    if (g->free_count == 0) return false;  // cannot happen: one record per peer beyond the members
    const int fd = fresh_fd(g, lane);
    if (fd < 0) return false;
    Socket *fresh = g->free_sockets[--g->free_count];
    *fresh = Socket{fd, 0, lane, m, 0};
    g->live[g->live_count++] = fresh;
    Socket *&slot = g->members[lane * kPoolSize + m];
    if (Socket *old = slot) {
        old->member = -1;
        settle_replaced(g, old);
    }
    slot = fresh;
    for (int i = 0; i < g->size; ++i)
        if (g->peers[i].lane == lane) g->peers[i].spoiled &= ~(1u << m);
    return true;
}

// ---- sorting what arrives ----

Peer *peer_at(sock_group *g, uint32_t ip, uint16_t port) {
    const uint64_t key = key_of(ip, port);
    for (size_t slot = slot_of(key, g->table_mask);; slot = (slot + 1) & g->table_mask) {
        const int entry = g->table[slot];
        if (entry == 0) return nullptr;
        Peer *p = &g->peers[entry - 1];
        if (p->ip == ip && p->port == port) return p;
    }
}

bool reply_matches(const Peer *p, const unsigned char *reply, int len) {
    for (int i = 0; i < kRequestBytesKept; ++i) {
        if ((p->match & (1u << i)) == 0) continue;
        if (i >= len || i >= p->request_bytes || reply[i] != p->request[i]) return false;
    }
    return true;
}

// The peer may not send from s again while s holds its port: more of what
// just came may be on its way.
void spoil(Peer *p, const Socket *s) {
    if (s->member >= 0 && s->lane == p->lane) p->spoiled |= 1u << s->member;
}

void end_exchange(sock_group *g, Peer *p, int result, int error) {
    Socket *s = p->on;
    sock_exchange *ex = p->exchange;
    ex->result = result;
    ex->error = error;
    p->on = nullptr;
    p->exchange = nullptr;
    --s->in_flight;
    --g->in_flight;
    settle_replaced(g, s);
}

// Queues p's exchange to be handed out; one per peer at most, since a peer
// with one waiting there takes no new exchange.
void queue_done(sock_group *g, Peer *p) {
    p->reported = true;
    g->done[g->done_count++] = p->exchange;
}

void sort_datagram(sock_group *g, Socket *s, const struct sockaddr_in &from, const unsigned char *bytes, int len) {
    Peer *p = peer_at(g, from.sin_addr.s_addr, from.sin_port);
    if (p == nullptr) return;  // not a peer's: nothing to do with any exchange
    if (p->on != s || !reply_matches(p, bytes, len)) {
        spoil(p, s);
        return;
    }
    sock_exchange *ex = p->exchange;
    const int kept = len < ex->reply_len ? len : ex->reply_len;
    if (kept > 0) std::memcpy(ex->reply, bytes, static_cast<size_t>(kept));
    queue_done(g, p);
    end_exchange(g, p, kept, 0);
}

// Reads the error reports waiting on s; one about a request of a peer in
// flight there ends that exchange. Returns how many were read.
int read_error_reports(sock_group *g, Socket *s) {
    int read = 0;
    for (; read < kMaxErrorReports; ++read) {
        struct sockaddr_in offender {};
        char control[CMSG_SPACE(sizeof(struct sock_extended_err) + sizeof(struct sockaddr_in))];
        char byte;
        struct iovec iov = {&byte, sizeof byte};
        struct msghdr msg {};
        msg.msg_name = &offender;
        msg.msg_namelen = sizeof offender;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        if (recvmsg(s->fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) break;
        for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_RECVERR) continue;
            struct sock_extended_err report;
            std::memcpy(&report, CMSG_DATA(c), sizeof report);
            // The report names the request's destination: the peer it was for.
            Peer *p = peer_at(g, offender.sin_addr.s_addr, offender.sin_port);
            if (p == nullptr || p->on != s || report.ee_errno == 0) continue;
            // One sent by the send under way is reported by that send.
            if (p->sent_in != g->sending) queue_done(g, p);
            end_exchange(g, p, SOCK_ERROR, static_cast<int>(report.ee_errno));
        }
    }
    return read;
}

// Reads and sorts everything waiting on s. Returns 0, or SOCK_ERROR with
// errno when the socket failed in a way no error report explains.
int read_waiting(sock_group *g, Socket *s) {
    const size_t room = static_cast<size_t>(g->max_reply);
    int attempts = 0;
    for (int batches = 0; batches < kMaxBatchesPerRead && attempts < kMaxErrorReports;) {
        for (int i = 0; i < kBatch; ++i) {
            g->recv_iov[i] = {g->recv_bytes + static_cast<size_t>(i) * room, room};
            std::memset(&g->recv_msgs[i].msg_hdr, 0, sizeof g->recv_msgs[i].msg_hdr);
            g->recv_msgs[i].msg_hdr.msg_name = &g->recv_from[i];
            g->recv_msgs[i].msg_hdr.msg_namelen = sizeof g->recv_from[i];
            g->recv_msgs[i].msg_hdr.msg_iov = &g->recv_iov[i];
            g->recv_msgs[i].msg_hdr.msg_iovlen = 1;
        }
        const int n = recvmmsg(s->fd, g->recv_msgs, kBatch, MSG_DONTWAIT, nullptr);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
            if (errno == EINTR) continue;
            // A pending error fails the call once, and is cleared by it; its
            // report, if the kernel kept one, is sorted like a datagram.
            const int error = errno;
            read_error_reports(g, s);
            if (++attempts == kMaxErrorReports) return fail(error);
            continue;
        }
        for (int i = 0; i < n; ++i) {
            if (g->recv_msgs[i].msg_hdr.msg_namelen < sizeof(struct sockaddr_in) ||
                g->recv_from[i].sin_family != AF_INET)
                continue;
            sort_datagram(g, s, g->recv_from[i], g->recv_bytes + static_cast<size_t>(i) * room,
                          static_cast<int>(g->recv_msgs[i].msg_len));
        }
        if (n < kBatch) return 0;
        ++batches;
    }
    return 0;
}

// Waits up to wait_ns (0 or less: a look) for any socket that exchanges wait
// on, and reads those that have something. Returns how many had, or
// SOCK_ERROR with errno.
int wait_and_read(sock_group *g, long long wait_ns) {
    int n = 0;
    for (int i = 0; i < g->live_count; ++i) {
        Socket *s = g->live[i];
        if (s->in_flight == 0) continue;
        g->polls[n] = {s->fd, POLLIN, 0};
        g->poll_sockets[n] = s;
        ++n;
    }
    if (wait_ns < 0) wait_ns = 0;
    const struct timespec wait = {static_cast<time_t>(wait_ns / 1000000000LL),
                                  static_cast<long>(wait_ns % 1000000000LL)};
    const int ready = ppoll(g->polls, static_cast<nfds_t>(n), &wait, nullptr);
    if (ready < 0) return errno == EINTR ? 0 : SOCK_ERROR;
    for (int i = 0; i < n; ++i) {
        const short revents = g->polls[i].revents;
        if (revents == 0) continue;
        Socket *s = g->poll_sockets[i];
        if ((revents & POLLERR) != 0) read_error_reports(g, s);
        if ((revents & POLLIN) != 0 && read_waiting(g, s) < 0) return SOCK_ERROR;
    }
    return ready;
}

// The deadline of a call that may take `seconds` from `start`: none for
// +infinity, none at all (a look) for 0, less, or not a number.
long long deadline_after(float seconds, long long start = now_ns()) {
    constexpr long long kNever = 1LL << 62;
    if (std::isinf(seconds) && seconds > 0) return kNever;
    if (!(seconds > 0)) return start;
    const double ns = static_cast<double>(seconds) * 1e9;
    return ns >= static_cast<double>(kNever - start) ? kNever : start + static_cast<long long>(ns);
}

// ---- sending ----

// The member p sends its next request from: the next in turn, as on one
// connection, after reading what waits on it (which may spoil it for p). One
// spoiled for p is replaced, for all the lane's peers. -1 with errno when no
// socket can be had.
int pick_member(sock_group *g, Peer *p) {
    const int m = (p->turn + 1) % kPoolSize;
    const int index = p->lane * kPoolSize + m;
    if (g->members[index] == nullptr && !replace_member(g, p->lane, m)) return -1;
    Socket *s = g->members[index];
    if (s->read_in != g->send_serial) {
        s->read_in = g->send_serial;
        if (read_waiting(g, s) < 0) return -1;
    }
    if ((p->spoiled & (1u << m)) != 0 && !replace_member(g, p->lane, m)) return -1;
    return m;
}

bool usable(const sock_group *g, const sock_exchange *ex) {
    if (ex->peer < 0 || ex->peer >= g->size) return false;
    if (ex->request_len < 0 || ex->reply_len < 0) return false;
    if ((ex->request_len > 0 && ex->request == nullptr) || (ex->reply_len > 0 && ex->reply == nullptr)) return false;
    return true;
}

unsigned reply_match_of(const sock_header *conn) {
    if (conn->sockfd < 0 || kind_of(conn->sockfd) != kUdp) return 0;
    const FdState *state = fd_state(conn->sockfd);
    return state != nullptr ? load(state->reply_match) : 0;
}

void refuse(sock_exchange *ex, int error) {
    ex->result = SOCK_ERROR;
    ex->error = error;
}

// Errors a pending ICMP report leaves on a socket.
bool is_network_error(int error) {
    return error == ECONNREFUSED || error == EHOSTUNREACH || error == ENETUNREACH || error == EHOSTDOWN ||
           error == ENONET || error == EPROTO || error == EMSGSIZE;
}

// Sends the n messages that go out from s, first..first+n of the send
// arrays, waiting for room until deadline.
void send_from(sock_group *g, Socket *s, int first, int n, long long deadline) {
    int k = 0;
    int retries = 0;
    int retried = -1;  // the message sent again after an error with no report
    while (k < n) {
        const int sent = sendmmsg(s->fd, g->send_msgs + first + k, static_cast<unsigned>(n - k), 0);
        if (sent > 0) {
            for (int i = first + k; i < first + k + sent; ++i) {
                Peer *p = g->send_sorted[i];
                sock_exchange *ex = p->exchange;
                if (static_cast<int>(g->send_msgs[i].msg_len) != ex->request_len) {
                    p->exchange = nullptr;
                    refuse(ex, EMSGSIZE);
                    continue;
                }
                p->on = s;
                p->sent_in = g->send_serial;
                ++s->in_flight;
                ++g->in_flight;
                ex->result = 0;
                ex->error = EINPROGRESS;
            }
            k += sent;
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // The socket's send buffer is full: wait for room within the time.
            const int ready = wait_ready(s->fd, POLLOUT, deadline);
            if (ready == 1) continue;
            const int status = ready == SOCK_TIMEOUT ? SOCK_TIMEOUT : SOCK_ERROR;
            const int error = errno;
            for (int i = first + k; i < first + n; ++i) {
                Peer *p = g->send_sorted[i];
                sock_exchange *ex = p->exchange;
                p->exchange = nullptr;
                ex->result = status;
                ex->error = error;
            }
            return;
        }
        // A pending error fails the call once, and is cleared by it, whether
        // or not the kernel kept its report: send the same message again once
        // before taking the error as its own.
        const int error = errno;
        const bool reported = read_error_reports(g, s) > 0;
        if (retries < kMaxErrorReports && (reported || (retried != k && is_network_error(error)))) {
            ++retries;
            retried = k;
            continue;
        }
        Peer *p = g->send_sorted[first + k];
        sock_exchange *ex = p->exchange;
        p->exchange = nullptr;
        refuse(ex, error);
        ++k;
    }
}

}  // namespace

extern "C" {

sock_group *sock_group_open(int capacity, int max_reply) {
    if (capacity < 1 || max_reply < 1) {
        errno = EINVAL;
        return nullptr;
    }
    auto *g = static_cast<sock_group *>(std::calloc(1, sizeof(sock_group)));
    if (g == nullptr) return nullptr;
    const auto n = static_cast<size_t>(capacity);
    g->capacity = capacity;
    g->max_reply = max_reply;
    g->lane_count = (capacity + kLanePeers - 1) / kLanePeers;
    const auto member_count = static_cast<size_t>(g->lane_count) * kPoolSize;
    const size_t records = member_count + n;
    size_t table_slots = 16;
    while (table_slots < 2 * n) table_slots *= 2;
    g->table_mask = table_slots - 1;

    g->peers = static_cast<Peer *>(std::calloc(n, sizeof(Peer)));
    g->table = static_cast<int *>(std::calloc(table_slots, sizeof(int)));
    g->sockets = static_cast<Socket *>(std::calloc(records, sizeof(Socket)));
    g->free_sockets = static_cast<Socket **>(std::calloc(records, sizeof(Socket *)));
    g->members = static_cast<Socket **>(std::calloc(member_count, sizeof(Socket *)));
    g->live = static_cast<Socket **>(std::calloc(records, sizeof(Socket *)));
    g->parking = static_cast<FdState *>(std::calloc(static_cast<size_t>(g->lane_count), sizeof(FdState)));
    // Empty sets before anything can fail: closing must not take 0 for a parked descriptor.
    for (int lane = 0; g->parking != nullptr && lane < g->lane_count; ++lane) {
        store(g->parking[lane].parked_first, -1);
        store(g->parking[lane].parked_last, -1);
    }
    g->done = static_cast<sock_exchange **>(std::calloc(n, sizeof(sock_exchange *)));
    g->send_msgs = static_cast<struct mmsghdr *>(std::calloc(n, sizeof(struct mmsghdr)));
    g->send_iov = static_cast<struct iovec *>(std::calloc(n, sizeof(struct iovec)));
    g->send_to = static_cast<struct sockaddr_in *>(std::calloc(n, sizeof(struct sockaddr_in)));
    g->send_peers = static_cast<Peer **>(std::calloc(n, sizeof(Peer *)));
    g->send_on = static_cast<int *>(std::calloc(n, sizeof(int)));
    g->send_sorted = static_cast<Peer **>(std::calloc(n, sizeof(Peer *)));
    g->bucket_start = static_cast<int *>(std::calloc(member_count + 1, sizeof(int)));
    g->recv_bytes = static_cast<unsigned char *>(std::calloc(kBatch, static_cast<size_t>(max_reply)));
    g->polls = static_cast<struct pollfd *>(std::calloc(records, sizeof(struct pollfd)));
    g->poll_sockets = static_cast<Socket **>(std::calloc(records, sizeof(Socket *)));
    if (!g->peers || !g->table || !g->sockets || !g->free_sockets || !g->members || !g->live || !g->parking ||
        !g->done || !g->send_msgs || !g->send_iov || !g->send_to || !g->send_peers || !g->send_on || !g->send_sorted ||
        !g->bucket_start || !g->recv_bytes || !g->polls || !g->poll_sockets) {
        sock_group_close(g);
        errno = ENOMEM;
        return nullptr;
    }
    for (size_t i = 0; i < records; ++i) g->free_sockets[i] = &g->sockets[records - 1 - i];
    g->free_count = static_cast<int>(records);
    return g;
}

int sock_group_add(sock_group *g, const sock_header *conn) {
    if (g->size == g->capacity) return fail(ENOSPC);
    struct sockaddr_storage storage;
    socklen_t storage_len;
    if (conn == nullptr || !peer_address(conn, &storage, &storage_len) || storage.ss_family != AF_INET)
        return fail(EINVAL);
    const auto *address = reinterpret_cast<const struct sockaddr_in *>(&storage);
    const uint32_t ip = address->sin_addr.s_addr;
    const uint16_t port = address->sin_port;
    if (peer_at(g, ip, port) != nullptr) return fail(EEXIST);

    const int index = g->size;
    const int lane = index / kLanePeers;
    // A member of the lane already on the new peer's port would hear its
    // own requests as that peer's replies.
    for (int m = 0; m < kPoolSize; ++m) {
        const Socket *s = g->members[lane * kPoolSize + m];
        if (s != nullptr && local_port(s->fd) == port && !replace_member(g, lane, m)) return SOCK_ERROR;
    }
    g->peers[index] = Peer{ip, port, conn, lane, -1, 0, nullptr, nullptr, 0, {}, 0, false, 0};
    const uint64_t key = key_of(ip, port);
    size_t slot = slot_of(key, g->table_mask);
    while (g->table[slot] != 0) slot = (slot + 1) & g->table_mask;
    g->table[slot] = index + 1;
    g->size = index + 1;
    return index;
}

int sock_group_send(sock_group *g, sock_exchange *const *exchanges, int count, float timeout_seconds) {
    if (count < 0) return fail(EINVAL);
    const long long deadline = deadline_after(timeout_seconds);

    // Where each one goes; what waits on a socket is read before it is used.
    ++g->send_serial;
    int queued = 0;
    for (int i = 0; i < count; ++i) {
        sock_exchange *ex = exchanges[i];
        if (!usable(g, ex)) {
            refuse(ex, EINVAL);
            continue;
        }
        Peer *p = &g->peers[ex->peer];
        if (p->exchange != nullptr || p->reported) {
            refuse(ex, EBUSY);
            continue;
        }
        const int m = pick_member(g, p);
        if (m < 0) {
            refuse(ex, errno);
            continue;
        }
        p->turn = m;
        p->exchange = ex;
        p->match = reply_match_of(p->conn);
        const int kept = ex->request_len < kRequestBytesKept ? ex->request_len : kRequestBytesKept;
        if (kept > 0) std::memcpy(p->request, ex->request, static_cast<size_t>(kept));
        p->request_bytes = kept;
        g->send_peers[queued] = p;
        // The member, not its socket: a later pick in this call may replace it.
        g->send_on[queued] = p->lane * kPoolSize + m;
        ++queued;
    }

    // Sorted by socket, keeping their order, so each socket's requests
    // leave in one call.
    const int buckets = g->lane_count * kPoolSize;
    std::memset(g->bucket_start, 0, static_cast<size_t>(buckets + 1) * sizeof *g->bucket_start);
    for (int i = 0; i < queued; ++i) ++g->bucket_start[g->send_on[i] + 1];
    for (int b = 0; b < buckets; ++b) g->bucket_start[b + 1] += g->bucket_start[b];
    for (int i = 0; i < queued; ++i) {
        const int slot = g->bucket_start[g->send_on[i]]++;
        Peer *p = g->send_peers[i];
        sock_exchange *ex = p->exchange;
        g->send_sorted[slot] = p;
        g->send_to[slot] = sockaddr_in{};
        g->send_to[slot].sin_family = AF_INET;
        g->send_to[slot].sin_addr.s_addr = p->ip;
        g->send_to[slot].sin_port = p->port;
        g->send_iov[slot] = {const_cast<void *>(ex->request), static_cast<size_t>(ex->request_len)};
        std::memset(&g->send_msgs[slot], 0, sizeof g->send_msgs[slot]);
        g->send_msgs[slot].msg_hdr.msg_name = &g->send_to[slot];
        g->send_msgs[slot].msg_hdr.msg_namelen = sizeof g->send_to[slot];
        g->send_msgs[slot].msg_hdr.msg_iov = &g->send_iov[slot];
        g->send_msgs[slot].msg_hdr.msg_iovlen = 1;
    }
    // bucket_start[b] is now where bucket b + 1 starts.
    g->sending = g->send_serial;
    int first = 0;
    for (int b = 0; b < buckets; ++b) {
        const int end = g->bucket_start[b];
        if (end > first) send_from(g, g->members[b], first, end - first, deadline);
        first = end;
    }
    g->sending = 0;
    // An error report read while later messages left may have ended some.
    int in_flight = 0;
    for (int i = 0; i < queued; ++i)
        if (g->send_sorted[i]->on != nullptr && g->send_sorted[i]->sent_in == g->send_serial) ++in_flight;
    return in_flight;
}

int sock_group_receive(sock_group *g, float timeout_seconds, sock_exchange **done, int room) {
    const long long start = now_ns();
    const long long deadline = deadline_after(timeout_seconds, start);
    const bool must_wait = g->done_count == 0 && g->in_flight > 0;
    if (must_wait) {
        // Prompt modules answer within microseconds: a short spin saves
        // going to sleep and being woken for each reply.
        const long long window = std::min(spin_window_ns(&g->spin), deadline - start);
        if (window > 0) {
            const int caught = spin_until(start + window, [g] {
                if (wait_and_read(g, 0) < 0) return SOCK_ERROR;
                return g->done_count > 0 ? 1 : kAgain;
            });
            if (caught == SOCK_ERROR) return SOCK_ERROR;
            note_spin(&g->spin, caught != kAgain);
        }
    }
    while (g->done_count == 0 && g->in_flight > 0) {
        const int ready = wait_and_read(g, deadline - now_ns());
        if (ready < 0) return SOCK_ERROR;
        if (g->done_count == 0 && (ready == 0 || now_ns() >= deadline)) return 0;
    }
    if (must_wait && g->done_count > 0) {
        store(g->spin.sent_at_ns, start);
        note_reply(&g->spin);
    }
    const int handed = g->done_count < room ? g->done_count : (room > 0 ? room : 0);
    for (int i = 0; i < handed; ++i) {
        done[i] = g->done[i];
        g->peers[done[i]->peer].reported = false;
    }
    g->done_count -= handed;
    if (g->done_count > 0)
        std::memmove(g->done, g->done + handed, static_cast<size_t>(g->done_count) * sizeof *g->done);
    return handed;
}

int sock_group_abandon(sock_group *g) {
    // Those that ended but were not handed out are left to their records.
    for (int i = 0; i < g->done_count; ++i) g->peers[g->done[i]->peer].reported = false;
    g->done_count = 0;
    int ended = 0;
    for (int i = 0; i < g->size && g->in_flight > 0; ++i) {
        Peer *p = &g->peers[i];
        if (p->on == nullptr) continue;
        // Its reply may still come: the socket is spoiled for it.
        spoil(p, p->on);
        end_exchange(g, p, SOCK_TIMEOUT, ETIMEDOUT);
        ++ended;
    }
    return ended;
}

int sock_group_in_flight(const sock_group *g) { return g->in_flight; }

void sock_group_close(sock_group *g) {
    if (g == nullptr) return;
    if (g->peers != nullptr && g->live != nullptr) sock_group_abandon(g);
    if (g->live != nullptr)
        for (int i = 0; i < g->live_count; ++i) close(g->live[i]->fd);
    if (g->parking != nullptr)
        for (int lane = 0; lane < g->lane_count; ++lane)
            while (pool_release_oldest_parked(&g->parking[lane])) {
            }
    std::free(g->peers);
    std::free(g->table);
    std::free(g->sockets);
    std::free(g->free_sockets);
    std::free(g->members);
    std::free(g->live);
    std::free(g->parking);
    std::free(g->done);
    std::free(g->send_msgs);
    std::free(g->send_iov);
    std::free(g->send_to);
    std::free(g->send_peers);
    std::free(g->send_on);
    std::free(g->send_sorted);
    std::free(g->bucket_start);
    std::free(g->recv_bytes);
    std::free(g->polls);
    std::free(g->poll_sockets);
    std::free(g);
}

}  // extern "C"
