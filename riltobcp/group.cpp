// A group of connections: one transaction on each of many modules per sweep.
//
// A sweep sends every module's first request, then waits on all of them at
// once (sock_wait_readable) and receives from each connection whose reply is
// in, so a silent module holds up none of the others and costs the sweep one
// time-out. A module with more blocks gets its next request as soon as its
// reply is in. When the deadline has passed, what is there is still taken
// and the rest time out, through the connection's own receive, so its
// stale-reply rules apply as for a single transaction.
//
// Only the socket layer's calls touch the network; the memory for a sweep is
// taken at creation, and nothing here needs the C++ runtime.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "riltobcp.h"
#include "riltobcp_group.h"
#include "riltobcp_protocol.h"
#include "trace.h"

namespace {

constexpr int kHeaderBytes = RILTOBCP_HEADER_BYTES;
constexpr int kBlockBytes = RILTOBCP_MAX_DATA_BYTES;
constexpr int kPacketBytes = RILTOBCP_MAX_PACKET_BYTES;
constexpr int kAddressTextBytes = sizeof "255.255.255.255";

// A read that starts after the deadline still takes a reply already waiting,
// and waits this long for one at most: the socket layer takes nothing after a
// call's own deadline, so the wait must outlast the call's way to its receive.
constexpr float kLeastWaitSeconds = 1e-3f;

constexpr float kDeadlineSlack = 1.0f / 64;

struct Module {
    riltobcp_header *conn;
    bool owned;           // opened by the group, closed by it
    unsigned long sweep;  // the latest sweep that named it
};

// One transfer in flight.
struct InFlight {
    riltobcp_transfer *transfer;
    riltobcp_header *conn;
    uint8_t *packet;  // kPacketBytes of the group's own
    int done_bytes;   // data bytes of the blocks before the current one
    int block_bytes;  // data bytes of the current block
    int received;     // sum of the socket layer's results so far
};

long long now_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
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

// The time-out of a read that may wait until deadline_ns. Early in a sweep it
// is the group's whole time-out, the same every sweep, so the socket layer
// need not hand the kernel a new one for every read; the wait may then end up
// to 1/64 of the time-out after the deadline.
float read_timeout(long long deadline_ns, float timeout_seconds) {
    const float left = static_cast<float>(deadline_ns - now_ns()) * 1e-9f;
    if (left >= timeout_seconds * (1.0f - kDeadlineSlack)) return timeout_seconds;
    return left > kLeastWaitSeconds ? left : kLeastWaitSeconds;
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
    Module *modules;             // capacity
    riltobcp_header *own_conns;  // capacity; slot i serves module i when it is owned
    char *addresses;             // capacity * kAddressTextBytes, the texts the socket layer points to
    uint8_t *packets;            // capacity * kPacketBytes
    InFlight *in_flight;         // capacity
    sock_header **socks;         // capacity: the connections of the transfers in flight
    sock_readiness *readiness;   // capacity
};

namespace {

// Sends the current block of a transfer. False when the transfer ended.
bool send_block(InFlight &f) {
    riltobcp_transfer *t = f.transfer;
    const bool read = t->command == RILTOBCP_COMMAND_READ;
    f.block_bytes = block_length(t, f.done_bytes);
    riltobcp_set_header(&f.conn->send_header, RILTOBCP_TYPE, t->command, RILTOBCP_ID,
                        static_cast<uint8_t>(f.block_bytes), t->address + static_cast<uint32_t>(f.done_bytes));
    int status;
    if (read) {
        riltobcp_udp_pack_h(f.packet, &f.conn->send_header);
        status = sock_write(&f.conn->sock_udp_header, f.packet, kHeaderBytes);
    } else {
        riltobcp_udp_pack(f.packet, &f.conn->send_header, t->buffer + f.done_bytes);
        status = sock_write_all(&f.conn->sock_udp_header, f.packet, f.block_bytes + kHeaderBytes);
        // As the single write: nothing sent, nothing to wait for.
        if (status == 0) {
            finish(t, f.received, 0);
            return false;
        }
    }
    if (status < 0) {
        finish(t, status, status == SOCK_ERROR ? errno : 0);
        return false;
    }
    return true;
}

// Collects the reply of the current block, waiting until deadline_ns at most,
// and sends the next block if there is one. False when the transfer ended.
bool collect_block(InFlight &f, long long deadline_ns, float timeout_seconds) {
    riltobcp_transfer *t = f.transfer;
    sock_header *sock = &f.conn->sock_udp_header;
    const float callers_timeout = sock->timeout;
    sock->timeout = read_timeout(deadline_ns, timeout_seconds);

    int status;
    if (t->command == RILTOBCP_COMMAND_READ) {
        // Zeroed so that a reply shorter than a header decodes as zeros, as
        // the single read does.
        std::memset(f.packet, 0, kHeaderBytes);
        status = sock_read(sock, f.packet, f.block_bytes + kHeaderBytes);
        if (status >= 0)
            riltobcp_internal::unpack_bounded(f.packet, &f.conn->recv_header, t->buffer + f.done_bytes,
                                              read_copy_limit(f.block_bytes, status));
    } else {
        status = sock_read_all(sock, f.packet, kHeaderBytes);
        if (status >= 0) riltobcp_udp_unpack_h(f.packet, &f.conn->recv_header);
    }
    const int saved_errno = errno;
    sock->timeout = callers_timeout;
    if (status < 0) {
        finish(t, status, status == SOCK_ERROR ? saved_errno : 0);
        return false;
    }
    f.received += status;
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
    return send_block(f);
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
    group->modules = static_cast<Module *>(std::calloc(n, sizeof(Module)));
    group->own_conns = static_cast<riltobcp_header *>(std::calloc(n, sizeof(riltobcp_header)));
    group->addresses = static_cast<char *>(std::calloc(n, kAddressTextBytes));
    group->packets = static_cast<uint8_t *>(std::calloc(n, kPacketBytes));
    group->in_flight = static_cast<InFlight *>(std::calloc(n, sizeof(InFlight)));
    group->socks = static_cast<sock_header **>(std::calloc(n, sizeof(sock_header *)));
    group->readiness = static_cast<sock_readiness *>(std::calloc(n, sizeof(sock_readiness)));
    if (!group->modules || !group->own_conns || !group->addresses || !group->packets || !group->in_flight ||
        !group->socks || !group->readiness) {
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
    const int index = group->size++;
    group->modules[index] = Module{conn, false, 0};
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
    // Its own time-out is the group's, so a sweep's reads leave the kernel's as it was.
    conn->sock_udp_header.timeout = group->timeout_seconds;
    errno = 0;
    const int status = riltobcp_connect(conn);
    if (status < 0) {
        const int reason = errno != 0 ? errno : EINVAL;
        riltobcp_close(conn);
        errno = reason;
        return status;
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

    // Every request leaves before any reply is waited for.
    int waiting = 0;
    for (int i = 0; i < count; ++i) {
        riltobcp_transfer *t = &transfers[i];
        if (!usable(group, t)) {
            finish(t, SOCK_ERROR, EINVAL);
            continue;
        }
        InFlight &f = group->in_flight[waiting];
        f = InFlight{
            t, group->modules[t->module].conn, group->packets + static_cast<size_t>(waiting) * kPacketBytes, 0, 0, 0};
        if (send_block(f)) ++waiting;
    }

    // Each round takes the replies that are in, and sends the next block of
    // a transfer as soon as its reply is in; once the deadline has passed, a
    // round takes what is there and times out the rest.
    while (waiting > 0) {
        const long long left_ns = deadline_ns - now_ns();
        // With one transfer left there is nobody to hold up: its own receive
        // waits for it, with the socket layer's spinning for a prompt module.
        const bool read_all_waiting = left_ns <= 0 || waiting == 1;
        if (!read_all_waiting) {
            for (int i = 0; i < waiting; ++i) group->socks[i] = &group->in_flight[i].conn->sock_udp_header;
            const int ready =
                sock_wait_readable(group->socks, waiting, static_cast<float>(left_ns) * 1e-9f, group->readiness);
            if (ready < 0) {
                const int reason = errno;
                for (int i = 0; i < waiting; ++i) finish(group->in_flight[i].transfer, SOCK_ERROR, reason);
                break;
            }
            if (ready == 0) continue;
        }
        int still = 0;
        for (int i = 0; i < waiting; ++i) {
            InFlight &f = group->in_flight[i];
            const bool take = read_all_waiting || group->readiness[i].ready != 0;
            if (take && !collect_block(f, deadline_ns, group->timeout_seconds)) continue;
            // The packet buffer moves with its transfer: its next request is in it.
            if (still != i) group->in_flight[still] = f;
            ++still;
        }
        waiting = still;
    }

    int done = 0;
    for (int i = 0; i < count; ++i)
        if (transfers[i].result >= 0) ++done;
    if (riltobcp_internal::tracing()) std::printf("riltobcp_group_run: %d of %d done\n", done, count);
    return done;
}

RILTOBCP_API void riltobcp_group_destroy(riltobcp_group *group) {
    if (group == nullptr) return;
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
    std::free(group->socks);
    std::free(group->readiness);
    std::free(group);
}

}  // extern "C"
