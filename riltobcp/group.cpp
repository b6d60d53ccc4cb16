// A group of connections: one transaction on each of many modules per sweep.
//
// The requests and replies of a sweep go through the socket layer's group
// (sock_group.h): every module's first request leaves in one round, and the
// replies are taken as they come, so a silent module holds up none of the
// others and costs the sweep one time-out. A module with more blocks gets its
// next request as soon as its reply is in; the next requests of all modules
// whose replies came together leave together. When the deadline has passed,
// what is there is still taken and the rest time out.
//
// Only the socket layer's calls touch the network; the memory for a sweep is
// taken at creation, and nothing here needs the C++ runtime.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "../sock/sock_group.h"
#include "riltobcp.h"
#include "riltobcp_group.h"
#include "riltobcp_protocol.h"
#include "trace.h"

namespace {

constexpr int kHeaderBytes = RILTOBCP_HEADER_BYTES;
constexpr int kBlockBytes = RILTOBCP_MAX_DATA_BYTES;
constexpr int kPacketBytes = RILTOBCP_MAX_PACKET_BYTES;
constexpr int kAddressTextBytes = sizeof "255.255.255.255";

struct Module {
    riltobcp_header *conn;
    bool owned;           // opened by the group, closed by it
    unsigned long sweep;  // the latest sweep that named it
};

// One transfer of a sweep, and the exchange of its current block.
struct InFlight {
    sock_exchange exchange;  // first, so a finished exchange leads back here
    riltobcp_transfer *transfer;
    riltobcp_header *conn;
    uint8_t *request;  // kPacketBytes of the group's own
    uint8_t *reply;    // kPacketBytes of the group's own
    int done_bytes;    // data bytes of the blocks before the current one
    int block_bytes;   // data bytes of the current block
    int received;      // sum of the blocks' results so far
    bool waiting;      // its current block is in flight
};

long long now_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

float seconds_until(long long deadline_ns) {
    const long long left = deadline_ns - now_ns();
    return left > 0 ? static_cast<float>(left) * 1e-9f : 0.0f;
}

bool positive_seconds(float seconds) { return std::isfinite(seconds) && seconds > 0; }

int block_length(const riltobcp_transfer *transfer, int done_bytes) {
    const int left = transfer->length - done_bytes;
    return left < kBlockBytes ? left : kBlockBytes;
}

// Bytes of a read reply that may go to the caller: never more than the block
// asked for, nor more than arrived behind the header.
int read_copy_limit(int length, int received) {
    const int arrived = received - kHeaderBytes;
    if (arrived <= 0) return 0;
    return arrived < length ? arrived : length;
}

void finish(riltobcp_transfer *transfer, int result, int error) {
    transfer->result = result;
    transfer->error = error;
}

}  // namespace

struct riltobcp_group {
    int capacity;
    int size;
    float timeout_seconds;
    unsigned long sweep;
    sock_group *exchanges;       // the socket layer's side of the sweeps
    Module *modules;             // capacity
    riltobcp_header *own_conns;  // capacity; slot i serves module i when it is owned
    char *addresses;             // capacity * kAddressTextBytes, the texts the socket layer points to
    uint8_t *packets;            // capacity * 2 * kPacketBytes: a request and a reply per transfer
    InFlight *in_flight;         // capacity, one per transfer of a sweep
    sock_exchange **sending;     // capacity: the requests of one round
    sock_exchange **done;        // capacity: the replies of one wait
};

namespace {

// Makes the exchange of a transfer's current block, ready to be sent.
void prepare_block(InFlight &f) {
    riltobcp_transfer *t = f.transfer;
    f.block_bytes = block_length(t, f.done_bytes);
    riltobcp_set_header(&f.conn->send_header, RILTOBCP_TYPE, t->command, RILTOBCP_ID,
                        static_cast<uint8_t>(f.block_bytes), t->address + static_cast<uint32_t>(f.done_bytes));
    const bool read = t->command == RILTOBCP_COMMAND_READ;
    if (read) {
        riltobcp_udp_pack_h(f.request, &f.conn->send_header);
    } else {
        riltobcp_udp_pack(f.request, &f.conn->send_header, t->buffer + f.done_bytes);
    }
    // Zeroed so that a reply shorter than a header decodes as zeros, as the
    // single read does.
    std::memset(f.reply, 0, kHeaderBytes);
    f.exchange.request = f.request;
    f.exchange.request_len = read ? kHeaderBytes : kHeaderBytes + f.block_bytes;
    f.exchange.reply = f.reply;
    f.exchange.reply_len = read ? kHeaderBytes + f.block_bytes : kHeaderBytes;
    f.exchange.result = 0;
    f.exchange.error = 0;
    f.waiting = true;
}

// Sends the prepared exchanges of one round; the ones that could not leave
// end their transfers.
void send_round(riltobcp_group *group, int count, long long deadline_ns) {
    if (count == 0) return;
    sock_group_send(group->exchanges, group->sending, count, seconds_until(deadline_ns));
    for (int i = 0; i < count; ++i) {
        sock_exchange *ex = group->sending[i];
        if (ex->result >= 0) continue;
        InFlight *f = reinterpret_cast<InFlight *>(ex);
        f->waiting = false;
        finish(f->transfer, ex->result, ex->result == SOCK_ERROR ? ex->error : 0);
    }
}

// Takes the reply of a transfer's current block. True when a next block is
// to be sent (it is prepared); false when the transfer ended.
bool take_reply(InFlight &f, long long deadline_ns) {
    riltobcp_transfer *t = f.transfer;
    const sock_exchange &ex = f.exchange;
    f.waiting = false;
    if (ex.result < 0) {
        finish(t, ex.result, ex.result == SOCK_ERROR ? ex.error : 0);
        return false;
    }
    if (t->command == RILTOBCP_COMMAND_READ) {
        riltobcp_internal::unpack_bounded(f.reply, &f.conn->recv_header, t->buffer + f.done_bytes,
                                          read_copy_limit(f.block_bytes, ex.result));
    } else {
        // As the single write: a reply shorter than its header is no reply.
        if (ex.result < kHeaderBytes) {
            finish(t, SOCK_ERROR, EBADMSG);
            return false;
        }
        riltobcp_udp_unpack_h(f.reply, &f.conn->recv_header);
    }
    f.received += ex.result;
    f.done_bytes += f.block_bytes;
    if (f.done_bytes >= t->length) {
        finish(t, f.received, 0);
        return false;
    }
    // A block sent after the deadline could only time out.
    if (now_ns() >= deadline_ns) {
        finish(t, SOCK_TIMEOUT, 0);
        return false;
    }
    prepare_block(f);
    return true;
}

bool usable(riltobcp_group *group, const riltobcp_transfer *t) {
    if (t->module < 0 || t->module >= group->size) return false;
    if (t->command != RILTOBCP_COMMAND_READ && t->command != RILTOBCP_COMMAND_WRITE) return false;
    if (t->length < 0 || (t->length > 0 && t->buffer == nullptr)) return false;
    Module &module = group->modules[t->module];
    if (module.sweep == group->sweep) return false;  // named twice
    module.sweep = group->sweep;
    return true;
}

}  // namespace

extern "C" {

RILTOBCP_API riltobcp_group *riltobcp_group_create(int capacity, float timeout_seconds) {
    if (capacity < 1 || !positive_seconds(timeout_seconds)) {
        errno = EINVAL;
        return nullptr;
    }
    auto *group = static_cast<riltobcp_group *>(std::calloc(1, sizeof(riltobcp_group)));
    if (group == nullptr) return nullptr;
    const auto n = static_cast<size_t>(capacity);
    group->capacity = capacity;
    group->timeout_seconds = timeout_seconds;
    group->exchanges = sock_group_open(capacity, kPacketBytes);
    group->modules = static_cast<Module *>(std::calloc(n, sizeof(Module)));
    group->own_conns = static_cast<riltobcp_header *>(std::calloc(n, sizeof(riltobcp_header)));
    group->addresses = static_cast<char *>(std::calloc(n, kAddressTextBytes));
    group->packets = static_cast<uint8_t *>(std::calloc(2 * n, kPacketBytes));
    group->in_flight = static_cast<InFlight *>(std::calloc(n, sizeof(InFlight)));
    group->sending = static_cast<sock_exchange **>(std::calloc(n, sizeof(sock_exchange *)));
    group->done = static_cast<sock_exchange **>(std::calloc(n, sizeof(sock_exchange *)));
    if (!group->exchanges || !group->modules || !group->own_conns || !group->addresses || !group->packets ||
        !group->in_flight || !group->sending || !group->done) {
        riltobcp_group_destroy(group);
        errno = ENOMEM;
        return nullptr;
    }
    return group;
}

RILTOBCP_API int riltobcp_group_add(riltobcp_group *group, riltobcp_header *conn) {
    if (group->size == group->capacity) {
        errno = ENOSPC;
        return -1;
    }
    const int index = sock_group_add(group->exchanges, &conn->sock_udp_header);
    if (index < 0) return -1;
    group->modules[index] = Module{conn, false, 0};
    group->size = index + 1;
    return index;
}

RILTOBCP_API int riltobcp_group_open(riltobcp_group *group, const char *ip_address, int udp_port) {
    if (group->size == group->capacity) {
        errno = ENOSPC;
        return -1;
    }
    const int index = group->size;
    char *address = group->addresses + static_cast<size_t>(index) * kAddressTextBytes;
    if (ip_address == nullptr || std::strlen(ip_address) >= static_cast<size_t>(kAddressTextBytes)) {
        errno = EINVAL;
        return -1;
    }
    std::strcpy(address, ip_address);
    riltobcp_header *conn = &group->own_conns[index];
    if (riltobcp_open(conn, address, udp_port, kBlockBytes) < 0) {
        riltobcp_close(conn);
        errno = ENOMEM;
        return -1;
    }
    // Its own time-out is the group's, for single calls between sweeps.
    conn->sock_udp_header.timeout = group->timeout_seconds;
    errno = 0;
    const int status = riltobcp_connect(conn);
    if (status < 0) {
        const int reason = errno != 0 ? errno : EINVAL;
        riltobcp_close(conn);
        errno = reason;
        return status;
    }
    if (sock_group_add(group->exchanges, &conn->sock_udp_header) < 0) {
        const int reason = errno;
        riltobcp_disconnect(conn);
        riltobcp_close(conn);
        errno = reason;
        return -1;
    }
    group->modules[index] = Module{conn, true, 0};
    group->size = index + 1;
    return index;
}

RILTOBCP_API int riltobcp_group_size(const riltobcp_group *group) { return group->size; }

RILTOBCP_API riltobcp_header *riltobcp_group_connection(riltobcp_group *group, int module) {
    if (module < 0 || module >= group->size) return nullptr;
    return group->modules[module].conn;
}

RILTOBCP_API void riltobcp_group_set_timeout(riltobcp_group *group, float timeout_seconds) {
    if (!positive_seconds(timeout_seconds)) return;
    group->timeout_seconds = timeout_seconds;
    for (int i = 0; i < group->size; ++i)
        if (group->modules[i].owned) group->modules[i].conn->sock_udp_header.timeout = timeout_seconds;
}

RILTOBCP_API float riltobcp_group_timeout(const riltobcp_group *group) { return group->timeout_seconds; }

RILTOBCP_API int riltobcp_group_run(riltobcp_group *group, riltobcp_transfer *transfers, int count) {
    if (count < 0 || count > group->capacity) {
        errno = EINVAL;
        return -1;
    }
    const long long deadline_ns = now_ns() + static_cast<long long>(static_cast<double>(group->timeout_seconds) * 1e9);
    ++group->sweep;

    // Every first request leaves in one round before any reply is waited for.
    int used = 0;
    for (int i = 0; i < count; ++i) {
        riltobcp_transfer *t = &transfers[i];
        if (!usable(group, t)) {
            finish(t, SOCK_ERROR, EINVAL);
            continue;
        }
        InFlight &f = group->in_flight[used];
        uint8_t *packets = group->packets + static_cast<size_t>(used) * 2 * kPacketBytes;
        f = InFlight{};
        f.exchange.peer = t->module;
        f.transfer = t;
        f.conn = group->modules[t->module].conn;
        f.request = packets;
        f.reply = packets + kPacketBytes;
        prepare_block(f);
        group->sending[used] = &f.exchange;
        ++used;
    }
    send_round(group, used, deadline_ns);

    // Each wait takes the replies that are in and sends the next blocks of
    // those transfers together; once the deadline has passed, one last look
    // takes what is there and the rest time out.
    while (sock_group_in_flight(group->exchanges) > 0) {
        const bool last_look = now_ns() >= deadline_ns;
        const int n = sock_group_receive(group->exchanges, seconds_until(deadline_ns), group->done, group->capacity);
        if (n < 0) {
            const int reason = errno;
            sock_group_abandon(group->exchanges);
            for (int i = 0; i < used; ++i) {
                InFlight &f = group->in_flight[i];
                if (!f.waiting) continue;
                f.waiting = false;
                finish(f.transfer, SOCK_ERROR, reason);
            }
            break;
        }
        int next = 0;
        for (int i = 0; i < n; ++i) {
            InFlight *f = reinterpret_cast<InFlight *>(group->done[i]);
            if (take_reply(*f, deadline_ns)) group->sending[next++] = &f->exchange;
        }
        send_round(group, next, deadline_ns);
        if (n == 0 && last_look) {
            sock_group_abandon(group->exchanges);
            break;
        }
    }
    // What was abandoned ended with a time-out; a reply that came but was
    // never handed out counts as none.
    for (int i = 0; i < used; ++i) {
        InFlight &f = group->in_flight[i];
        if (!f.waiting) continue;
        f.waiting = false;
        const int result = f.exchange.result < 0 ? f.exchange.result : SOCK_TIMEOUT;
        finish(f.transfer, result, result == SOCK_ERROR ? f.exchange.error : 0);
    }

    int done = 0;
    for (int i = 0; i < count; ++i)
        if (transfers[i].result >= 0) ++done;
    if (riltobcp_internal::tracing()) std::printf("riltobcp_group_run: %d of %d done\n", done, count);
    return done;
}

RILTOBCP_API void riltobcp_group_destroy(riltobcp_group *group) {
    if (group == nullptr) return;
    sock_group_close(group->exchanges);
    if (group->modules != nullptr) {
        for (int i = 0; i < group->size; ++i) {
            if (!group->modules[i].owned) continue;
            riltobcp_disconnect(group->modules[i].conn);
            riltobcp_close(group->modules[i].conn);
        }
    }
    std::free(group->modules);
    std::free(group->own_conns);
    std::free(group->addresses);
    std::free(group->packets);
    std::free(group->in_flight);
    std::free(group->sending);
    std::free(group->done);
    std::free(group);
}

}  // extern "C"
