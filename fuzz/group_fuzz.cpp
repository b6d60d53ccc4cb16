// Fuzz target: a group's sweep over up to 8 modules, on a scripted sock_group
// of its own that completes the exchanges in any order, with replies of any
// bytes and size (longer ones cut to reply_len, as the real layer does), -1
// and -2 results at send and at reply, and receives that fail.
//
// Whatever comes back: no transfer's buffer (exactly its length, on the heap)
// is overrun, a read's buffer holds exactly what the replies brought and a
// write's is left alone; every request is the block it should be, with a
// reply buffer of its own, cleared, of the block's reply size; at most one
// exchange is in flight per module, and a record in flight stays as it was
// sent; the next blocks of the replies one wait took leave in one call
// before the next wait (unless the deadline ends them); refused transfers never reach the layer; the time handed to the layer
// is within the group's time-out; nothing is left in flight; a transfer's
// result is the sum of its blocks' results, or the failure that ended it, or
// -2 when its next block was not sent before the deadline; and each module's
// recv_header is its latest reply's.
//
// Input, read from the front (missing bytes read as 0):
//   [0]      modules (and transfers), 1 + value % 8
//   [1]      time-out: value % 4 == 0 one microsecond (the deadline passes at
//            once), 1 a fifth of a millisecond, else 10 s (never reached)
//   then per transfer i (module i):
//   [0]      bit 0: 0 read, 1 write; (value >> 1) % 8: 1 another command,
//            2 a negative length, 3 no buffer, 4 module i - 1 again, 5 a
//            module out of range, else as it is
//   [1:3)    length, big-endian, modulo 700
//   [3:7)    address, big-endian
//   then the script, consumed as the sweep calls the layer:
//   each exchange sent:  [0] % 8: 1 fails (-1), 2 the sockets stay full (-2),
//                        else in flight
//   each receive:        [0] 0xEE: the wait fails (-1); else that many % (in
//                        flight + 1) exchanges end, each by
//                        [0] which of those in flight, in the order sent
//                        [1] % 8: 1 -1 (port closed); 4 the module's reply cut
//                        to [2] % (its size + 1) bytes; 5 the module's reply
//                        and [2] bytes more; 6 [2:4) % 600 bytes, the first 12
//                        of them from the script [4..); else the module's reply
// Past the end of the input every request leaves and every reply in flight
// comes whole.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "byte_reader.h"
#include "fuzz_check.h"
#include "riltobcp.h"
#include "riltobcp_group.h"
#include "riltobcp_protocol.h"
#include "sock_group.h"

namespace {

using fuzz_support::ByteReader;

constexpr int kMaxModules = 8;
constexpr int kHeader = RILTOBCP_HEADER_BYTES;
constexpr int kBlock = RILTOBCP_MAX_DATA_BYTES;
constexpr uint8_t kFill = 0xEE;
constexpr int kSendErrno = ENETDOWN;
constexpr int kReceiveErrno = ENOBUFS;

// One module, and what the layer has seen of its transfer.
struct Module {
    riltobcp_header conn{};
    bool named = false;  // a usable transfer is on it this sweep
    uint8_t command = 0;
    uint32_t address = 0;
    int length = 0;
    int blocks = 0;  // blocks the transfer has (one for an empty one)
    int sent = 0;    // blocks handed to the layer
    sock_exchange *in_flight = nullptr;
    std::vector<uint8_t> request;  // the in-flight request as it was sent
    bool awaiting_next = false;    // a block is done and more are to come
    bool passed_over = false;      // its next block did not leave with the others: past the deadline
    long long received = 0;
    bool ended = false;
    int result = 0;  // what the transfer must end with, once ended
    int error = 0;
    uint8_t last_header[kHeader] = {};  // the latest reply's, zeros where it was short
    std::vector<uint8_t> image;         // what the caller's buffer must hold
};

struct Sweep {
    ByteReader *script = nullptr;
    int count = 0;
    float timeout = 0;
    int added = 0;
    bool open = false;
    bool closed = false;
    Module modules[kMaxModules];
    std::vector<sock_exchange *> flight;  // in the order sent
    std::vector<std::pair<const uint8_t *, std::size_t>> caller_buffers;
};

Sweep g;
int g_token;

sock_group *token() { return reinterpret_cast<sock_group *>(&g_token); }

uint8_t write_value(int module, int offset) { return static_cast<uint8_t>(offset * 13 + module * 5 + 7); }
uint8_t register_value(int module, uint32_t address) { return static_cast<uint8_t>(address * 7 + module * 31 + 1); }

void end(Module &m, int result, int error) {
    m.ended = true;
    m.awaiting_next = false;
    m.result = result;
    m.error = error;
}

bool overlap(const void *a, std::size_t a_len, const void *b, std::size_t b_len) {
    const auto *pa = static_cast<const uint8_t *>(a);
    const auto *pb = static_cast<const uint8_t *>(b);
    return a_len > 0 && b_len > 0 && pa < pb + b_len && pb < pa + a_len;
}

// The request of a module's next block, and where its reply may go.
void check_request(int peer, const sock_exchange *ex) {
    const Module &m = g.modules[peer];
    const bool read = m.command == RILTOBCP_COMMAND_READ;
    const int offset = m.sent * kBlock;
    const int block = std::min(kBlock, m.length - offset);
    FUZZ_CHECK(ex->request != nullptr && ex->reply != nullptr);
    FUZZ_CHECK(ex->request_len == kHeader + (read ? 0 : block));
    FUZZ_CHECK(ex->reply_len == kHeader + (read ? block : 0));
    const auto *bytes = static_cast<const uint8_t *>(ex->request);
    const uint32_t address = m.address + static_cast<uint32_t>(offset);
    FUZZ_CHECK(bytes[0] == RILTOBCP_TYPE && bytes[1] == m.command && bytes[2] == RILTOBCP_ID && bytes[3] == block);
    FUZZ_CHECK(bytes[4] == static_cast<uint8_t>(address >> 24) && bytes[5] == static_cast<uint8_t>(address >> 16) &&
               bytes[6] == static_cast<uint8_t>(address >> 8) && bytes[7] == static_cast<uint8_t>(address));
    if (!read)
        for (int i = 0; i < block; ++i) FUZZ_CHECK(bytes[kHeader + i] == write_value(peer, offset + i));
    const auto *reply = static_cast<const uint8_t *>(ex->reply);
    for (int i = 0; i < kHeader && i < ex->reply_len; ++i) FUZZ_CHECK(reply[i] == 0);
    // The reply has room of its own: not the caller's, not another exchange's.
    const auto reply_len = static_cast<std::size_t>(ex->reply_len);
    const auto request_len = static_cast<std::size_t>(ex->request_len);
    FUZZ_CHECK(!overlap(ex->reply, reply_len, ex->request, request_len));
    for (const auto &[buffer, size] : g.caller_buffers) FUZZ_CHECK(!overlap(ex->reply, reply_len, buffer, size));
    for (const sock_exchange *other : g.flight) {
        const auto other_reply = static_cast<std::size_t>(other->reply_len);
        FUZZ_CHECK(!overlap(ex->reply, reply_len, other->reply, other_reply));
        FUZZ_CHECK(!overlap(ex->reply, reply_len, other->request, static_cast<std::size_t>(other->request_len)));
        FUZZ_CHECK(!overlap(ex->request, request_len, other->reply, other_reply));
    }
}

// The reply datagram the script makes for one exchange; -1 for a closed port.
int make_reply(const Module &m, int peer, const std::vector<uint8_t> &request, std::vector<uint8_t> &datagram) {
    std::vector<uint8_t> whole(request.begin(), request.begin() + kHeader);
    if (m.command == RILTOBCP_COMMAND_READ) {
        const uint32_t address = static_cast<uint32_t>(request[4]) << 24 | static_cast<uint32_t>(request[5]) << 16 |
                                 static_cast<uint32_t>(request[6]) << 8 | request[7];
        for (uint32_t i = 0; i < request[3]; ++i) whole.push_back(register_value(peer, address + i));
    }
    switch (g.script->u8() % 8) {
    case 1: return SOCK_ERROR;
    case 4: whole.resize(g.script->u8() % (whole.size() + 1)); break;
    case 5: whole.resize(whole.size() + g.script->u8(), 0xA5); break;
    case 6: {
        const std::size_t size = g.script->u16_be() % 600;
        const std::vector<uint8_t> given = g.script->bytes(std::min<std::size_t>(size, 12));
        whole.resize(size, 0x3C);
        std::copy(given.begin(), given.end(), whole.begin());
        break;
    }
    default: break;
    }
    datagram = std::move(whole);
    return 0;
}

void complete(sock_exchange *ex) {
    const int peer = ex->peer;
    FUZZ_CHECK(peer >= 0 && peer < g.count);
    Module &m = g.modules[peer];
    FUZZ_CHECK(m.in_flight == ex);
    // The record and its request stayed in place while in flight.
    FUZZ_CHECK(ex->request_len == static_cast<int>(m.request.size()));
    FUZZ_CHECK(std::memcmp(ex->request, m.request.data(), m.request.size()) == 0);
    m.in_flight = nullptr;
    std::vector<uint8_t> datagram;
    if (make_reply(m, peer, m.request, datagram) < 0) {
        ex->result = SOCK_ERROR;
        ex->error = ECONNREFUSED;
        end(m, SOCK_ERROR, ECONNREFUSED);
        return;
    }
    // As the real layer: a longer datagram is cut to the room given.
    const int size = std::min(static_cast<int>(datagram.size()), ex->reply_len);
    if (size > 0) std::memcpy(ex->reply, datagram.data(), static_cast<std::size_t>(size));
    ex->result = size;
    ex->error = 0;

    const bool read = m.command == RILTOBCP_COMMAND_READ;
    if (!read && size < kHeader) {
        end(m, SOCK_ERROR, EBADMSG);
        return;
    }
    std::memset(m.last_header, 0, kHeader);
    std::memcpy(m.last_header, datagram.data(), static_cast<std::size_t>(std::min(size, kHeader)));
    if (read) {
        // What the single read copies: no more than the header says, the
        // block asked for, or what came behind the header.
        const int offset = (m.sent - 1) * kBlock;
        const int block = std::min(kBlock, m.length - offset);
        const int copied = std::min({static_cast<int>(m.last_header[3]), block, std::max(0, size - kHeader)});
        std::copy(datagram.begin() + kHeader, datagram.begin() + kHeader + copied, m.image.begin() + offset);
    }
    m.received += size;
    if (m.sent == m.blocks)
        end(m, static_cast<int>(m.received), 0);
    else
        m.awaiting_next = true;
}

// The next blocks of the replies one wait took leave together, before the
// next wait; one that did not leave then may only have met the deadline.
void pass_over_the_rest() {
    for (int i = 0; i < g.count; ++i) {
        Module &m = g.modules[i];
        if (!m.awaiting_next) continue;
        FUZZ_CHECK(g.timeout < 1.0f);
        m.passed_over = true;
    }
}

}  // namespace

extern "C" {

sock_group *sock_group_open(int capacity, int max_reply) {
    FUZZ_CHECK(!g.open);
    FUZZ_CHECK(capacity == g.count && max_reply == RILTOBCP_MAX_PACKET_BYTES);
    g.open = true;
    return token();
}

int sock_group_add(sock_group *group, const sock_header *conn) {
    FUZZ_CHECK(group == token() && g.added < g.count);
    FUZZ_CHECK(conn == &g.modules[g.added].conn.sock_udp_header);
    return g.added++;
}

int sock_group_send(sock_group *group, sock_exchange *const *exchanges, int count, float timeout_seconds) {
    FUZZ_CHECK(group == token() && count >= 0 && count <= g.count);
    FUZZ_CHECK(timeout_seconds >= 0 && timeout_seconds <= g.timeout);
    int now_in_flight = 0;
    for (int i = 0; i < count; ++i) {
        sock_exchange *ex = exchanges[i];
        const int peer = ex->peer;
        FUZZ_CHECK(peer >= 0 && peer < g.count);
        Module &m = g.modules[peer];
        // Only a usable transfer's module, one exchange at a time, one block after another.
        FUZZ_CHECK(m.named && !m.ended && m.in_flight == nullptr && m.sent < m.blocks);
        FUZZ_CHECK(std::find(g.flight.begin(), g.flight.end(), ex) == g.flight.end());
        FUZZ_CHECK(m.sent == 0 || m.awaiting_next);
        FUZZ_CHECK(!m.passed_over);
        check_request(peer, ex);
        m.awaiting_next = false;
        ++m.sent;
        switch (g.script->u8() % 8) {
        case 1:
            ex->result = SOCK_ERROR;
            ex->error = kSendErrno;
            end(m, SOCK_ERROR, kSendErrno);
            break;
        case 2:
            ex->result = SOCK_TIMEOUT;
            ex->error = ETIMEDOUT;
            end(m, SOCK_TIMEOUT, 0);
            break;
        default:
            ex->result = 0;
            ex->error = EINPROGRESS;
            m.in_flight = ex;
            const auto *bytes = static_cast<const uint8_t *>(ex->request);
            m.request.assign(bytes, bytes + ex->request_len);
            g.flight.push_back(ex);
            ++now_in_flight;
        }
    }
    pass_over_the_rest();
    return now_in_flight;
}

int sock_group_receive(sock_group *group, float timeout_seconds, sock_exchange **done, int room) {
    FUZZ_CHECK(group == token() && room >= 1);
    FUZZ_CHECK(timeout_seconds >= 0 && timeout_seconds <= g.timeout);
    pass_over_the_rest();
    if (g.flight.empty()) return 0;
    std::size_t ending = g.flight.size();
    if (!g.script->exhausted()) {
        const uint8_t first = g.script->u8();
        if (first == 0xEE) {
            // Every transfer in flight must end with this; the layer keeps
            // the exchanges until they are abandoned.
            for (const sock_exchange *ex : g.flight) end(g.modules[ex->peer], SOCK_ERROR, kReceiveErrno);
            errno = kReceiveErrno;
            return SOCK_ERROR;
        }
        ending = first % (g.flight.size() + 1);
    }
    ending = std::min(ending, static_cast<std::size_t>(room));
    for (std::size_t i = 0; i < ending; ++i) {
        const std::size_t pick = g.script->u8() % g.flight.size();
        sock_exchange *ex = g.flight[pick];
        g.flight.erase(g.flight.begin() + static_cast<std::ptrdiff_t>(pick));
        complete(ex);
        done[i] = ex;
    }
    return static_cast<int>(ending);
}

int sock_group_abandon(sock_group *group) {
    FUZZ_CHECK(group == token());
    for (sock_exchange *ex : g.flight) {
        Module &m = g.modules[ex->peer];
        ex->result = SOCK_TIMEOUT;
        ex->error = ETIMEDOUT;
        m.in_flight = nullptr;
        if (!m.ended) end(m, SOCK_TIMEOUT, 0);  // a failed wait decided it already
    }
    const int ended = static_cast<int>(g.flight.size());
    g.flight.clear();
    return ended;
}

int sock_group_in_flight(const sock_group *group) {
    FUZZ_CHECK(group == token());
    return static_cast<int>(g.flight.size());
}

void sock_group_close(sock_group *group) {
    FUZZ_CHECK(group == token() && !g.closed);
    g.closed = true;
}

// The connections only record their peer here; a sweep goes through the group.
int sock_open(sock_header *sock, char *ip_address, int port) {
    sock->ip_address = ip_address;
    sock->port = port;
    sock->timeout = SOCK_DEFAULT_TIMEOUT;
    sock->sockfd = -1;
    return 0;
}
int sock_close(sock_header *sock) {
    sock->sockfd = -1;
    return 0;
}
int sock_connect_udp(sock_header *) { fuzz_support::property_broken("a sweep connects", __FILE__, __LINE__); }
int sock_connect_tcp(sock_header *) { fuzz_support::property_broken("a sweep connects", __FILE__, __LINE__); }
int sock_disconnect(sock_header *) { fuzz_support::property_broken("a sweep disconnects", __FILE__, __LINE__); }
int sock_write(sock_header *, const void *, int) {
    fuzz_support::property_broken("a sweep sends past the group", __FILE__, __LINE__);
}
int sock_write_all(sock_header *, const void *, int) {
    fuzz_support::property_broken("a sweep sends past the group", __FILE__, __LINE__);
}
int sock_read(sock_header *, void *, int) {
    fuzz_support::property_broken("a sweep receives past the group", __FILE__, __LINE__);
}
int sock_read_all(sock_header *, void *, int) {
    fuzz_support::property_broken("a sweep receives past the group", __FILE__, __LINE__);
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ByteReader in(data, size);
    g = Sweep{};
    g.script = &in;
    g.count = 1 + in.u8() % kMaxModules;
    const uint8_t pace = in.u8() % 4;
    g.timeout = pace == 0 ? 1e-6f : pace == 1 ? 2e-4f : 10.0f;
    static char address[] = "127.0.0.1";
    riltobcp_group *group = riltobcp_group_create(g.count, g.timeout);
    FUZZ_CHECK(group != nullptr && g.open);
    for (int i = 0; i < g.count; ++i) {
        riltobcp_open(&g.modules[i].conn, address, 4660 + i, RILTOBCP_MAX_DATA_BYTES);
        FUZZ_CHECK(riltobcp_group_add(group, &g.modules[i].conn) == i);
    }

    // Each buffer exactly its length on the heap, so an overrun is seen.
    std::vector<std::unique_ptr<uint8_t[]>> buffers(static_cast<std::size_t>(g.count));
    std::vector<riltobcp_transfer> transfers(static_cast<std::size_t>(g.count));
    std::vector<bool> refused(static_cast<std::size_t>(g.count), false);
    for (int i = 0; i < g.count; ++i) {
        const uint8_t kind = in.u8();
        const uint8_t command = (kind & 1) ? RILTOBCP_COMMAND_WRITE : RILTOBCP_COMMAND_READ;
        const int length = in.u16_be() % 700;
        const uint32_t address_of_block = in.u32_be();
        auto &buffer = buffers[static_cast<std::size_t>(i)];
        buffer = std::make_unique<uint8_t[]>(static_cast<std::size_t>(length));
        for (int j = 0; j < length; ++j)
            buffer[static_cast<std::size_t>(j)] = command == RILTOBCP_COMMAND_WRITE ? write_value(i, j) : kFill;
        g.caller_buffers.emplace_back(buffer.get(), static_cast<std::size_t>(length));
        riltobcp_transfer t = {i, command, address_of_block, buffer.get(), length, -99, -99};
        bool bad = true;
        switch ((kind >> 1) % 8) {
        case 1: t.command = 0x40; break;
        case 2: t.length = -1 - length; break;
        case 3:
            t.buffer = nullptr;
            bad = length > 0;  // an empty block needs no buffer
            break;
        case 4:
            // Named twice only after a transfer that is itself usable.
            if (i > 0 && !refused[static_cast<std::size_t>(i - 1)])
                t.module = i - 1;
            else
                bad = false;
            break;
        case 5: t.module = (kind & 0x10) ? -1 - (kind >> 5) : g.count + (kind >> 5); break;
        default: bad = false;
        }
        refused[static_cast<std::size_t>(i)] = bad;
        transfers[static_cast<std::size_t>(i)] = t;
        if (bad) continue;
        Module &m = g.modules[i];
        m.named = true;
        m.command = command;
        m.address = address_of_block;
        m.length = length;
        m.blocks = length == 0 ? 1 : (length + kBlock - 1) / kBlock;
        m.image.assign(buffer.get(), buffer.get() + length);
    }

    const int done = riltobcp_group_run(group, transfers.data(), g.count);

    FUZZ_CHECK(g.flight.empty());
    int counted = 0;
    for (int i = 0; i < g.count; ++i) {
        const riltobcp_transfer &t = transfers[static_cast<std::size_t>(i)];
        const auto *buffer = buffers[static_cast<std::size_t>(i)].get();
        if (t.result >= 0) ++counted;
        if (refused[static_cast<std::size_t>(i)]) {
            FUZZ_CHECK(t.result == SOCK_ERROR && t.error == EINVAL);
            continue;
        }
        Module &m = g.modules[i];
        if (m.awaiting_next) {
            // Its next block would have left after the deadline.
            FUZZ_CHECK(g.timeout < 1.0f);
            end(m, SOCK_TIMEOUT, 0);
        }
        FUZZ_CHECK(m.ended);
        FUZZ_CHECK(t.result == m.result && t.error == m.error);
        FUZZ_CHECK(std::equal(m.image.begin(), m.image.end(), buffer));
        if (t.result >= 0) {
            bcp_header expected;
            riltobcp_udp_unpack_h(m.last_header, &expected);
            const bcp_header &got = m.conn.recv_header;
            FUZZ_CHECK(got.type == expected.type && got.command == expected.command && got.id == expected.id &&
                       got.length == expected.length && got.address == expected.address);
        }
    }
    FUZZ_CHECK(done == counted);
    riltobcp_group_destroy(group);
    FUZZ_CHECK(g.closed);
    for (int i = 0; i < g.count; ++i) riltobcp_close(&g.modules[i].conn);
    g.script = nullptr;
    return 0;
}

}  // extern "C"
