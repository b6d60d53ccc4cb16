// Fuzz target: a group's sweep over up to 8 connections, its reply
// collection fed arbitrary readiness, arbitrary reply datagrams and arbitrary
// socket-layer results, through a scripted socket layer of its own (many
// connections at once, unlike scripted_sock.cpp, which it replaces here).
//
// Whatever comes back, no transfer's buffer (exactly its length, on the heap)
// is overrun, every receive asks for exactly one block and its header, every
// request on the wire is the block it should be, a result is what the scripted
// receives add up to (or the failure that ended it), and each connection's
// time-out is the caller's again after every read.
//
// Input, read from the front (missing bytes read as 0):
//   [0]      modules, 1 + value % 8
//   then per module:
//   [0]      bit 0: 0 read, 1 write
//   [1:3)    length, big-endian, modulo 700
//   [3:7)    address, big-endian
//   then the script, consumed as the sweep calls the layer:
//   each send:              [0] modulo 8: 0 fails (-1), 1 times out (-2), else the whole datagram
//   each sock_wait_readable:[0] a bit mask of the connections ready (bit i, i < 8); 0xFF... all
//                           [1] == 0xEE: the wait fails (-1)
//   each receive:           [0] modulo 6: 0 -1, 1 -2, 2 the whole reply, 3 the
//                           reply cut to [1] bytes, 4 [1] bytes of reply and
//                           garbage behind, 5 the result [1] as it is
//                           [2..) for 4: the reply bytes
// Past the end of the input every connection is ready and every reply whole.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "byte_reader.h"
#include "fuzz_check.h"
#include "riltobcp.h"
#include "riltobcp_group.h"
#include "riltobcp_protocol.h"

namespace {

using fuzz_support::ByteReader;

constexpr int kMaxModules = 8;
constexpr float kCallersTimeout = 3.0f;
constexpr uint8_t kFill = 0xEE;

struct Connection {
    riltobcp_header header{};
    // What the module is asked, to check the next request against.
    uint8_t command = 0;
    uint32_t next_address = 0;
    int left = 0;    // data bytes not yet asked for
    int block = -1;  // length of the block in flight; -1: none
    long long received = 0;
    bool ended = false;
    bool failed = false;
    int failed_status = 0;
    int failed_errno = 0;
};

ByteReader *g_script = nullptr;
Connection g_connections[kMaxModules];
int g_count = 0;

Connection &connection_of(sock_header *sock) {
    const int index = sock->sockfd - 100;
    FUZZ_CHECK(index >= 0 && index < g_count);
    Connection &c = g_connections[index];
    FUZZ_CHECK(&c.header.sock_udp_header == sock);
    return c;
}

void end_with(Connection &c, int status, int error) {
    c.ended = true;
    c.failed = true;
    c.failed_status = status;
    c.failed_errno = error;
}

int scripted_send(sock_header *sock, const void *buf, int len, bool whole) {
    Connection &c = connection_of(sock);
    FUZZ_CHECK(!c.ended && c.block < 0 && c.left >= 0);
    const bool read = c.command == RILTOBCP_COMMAND_READ;
    FUZZ_CHECK(whole != read);
    const int block = c.left < RILTOBCP_MAX_DATA_BYTES ? c.left : RILTOBCP_MAX_DATA_BYTES;
    FUZZ_CHECK(len == RILTOBCP_HEADER_BYTES + (read ? 0 : block));
    const auto *bytes = static_cast<const uint8_t *>(buf);
    FUZZ_CHECK(bytes[0] == RILTOBCP_TYPE && bytes[1] == c.command && bytes[2] == RILTOBCP_ID && bytes[3] == block);
    const uint32_t address = static_cast<uint32_t>(bytes[4]) << 24 | static_cast<uint32_t>(bytes[5]) << 16 |
                             static_cast<uint32_t>(bytes[6]) << 8 | bytes[7];
    FUZZ_CHECK(address == c.next_address);
    switch (g_script->u8() % 8) {
    case 0:
        errno = ENETDOWN;
        end_with(c, SOCK_ERROR, ENETDOWN);
        return SOCK_ERROR;
    case 1:
        errno = ETIMEDOUT;
        end_with(c, SOCK_TIMEOUT, 0);
        return SOCK_TIMEOUT;
    default:
        c.block = block;
        c.left -= block;
        c.next_address += static_cast<uint32_t>(block);
        return len;
    }
}

int scripted_receive(sock_header *sock, void *buf, int len, bool whole) {
    Connection &c = connection_of(sock);
    FUZZ_CHECK(!c.ended && c.block >= 0);
    const bool read = c.command == RILTOBCP_COMMAND_READ;
    FUZZ_CHECK(whole != read);
    FUZZ_CHECK(len == RILTOBCP_HEADER_BYTES + (read ? c.block : 0));
    FUZZ_CHECK(sock->timeout > 0);
    auto *bytes = static_cast<uint8_t *>(buf);
    const uint8_t outcome = g_script->u8() % 6;
    int result = len;
    if (outcome == 0 || outcome == 1) {
        const int status = outcome == 0 ? SOCK_ERROR : SOCK_TIMEOUT;
        errno = outcome == 0 ? ECONNREFUSED : ETIMEDOUT;
        end_with(c, status, outcome == 0 ? ECONNREFUSED : 0);
        return status;
    }
    // A reply that claims anything at all, with the data bytes the pattern of the block.
    std::vector<uint8_t> reply(static_cast<std::size_t>(len));
    for (std::size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<uint8_t>(i * 29 + 3);
    if (outcome == 3 || outcome == 4) result = g_script->u8() % (len + 1);
    if (outcome == 4) {
        const std::vector<uint8_t> given = g_script->bytes(static_cast<std::size_t>(result));
        std::copy(given.begin(), given.end(), reply.begin());
    }
    if (outcome == 5) result = g_script->u8();
    if (result > len) result = len;  // a datagram is cut to the room given
    std::memcpy(bytes, reply.data(), static_cast<std::size_t>(result));
    if (whole && result < len) {
        errno = EBADMSG;
        end_with(c, SOCK_ERROR, EBADMSG);
        return SOCK_ERROR;
    }
    c.received += result;
    c.block = -1;
    if (c.left == 0) c.ended = true;
    return result;
}

}  // namespace

extern "C" {

int sock_open(sock_header *sock, char *ip_address, int port) {
    sock->ip_address = ip_address;
    sock->port = port;
    sock->timeout = SOCK_DEFAULT_TIMEOUT;
    sock->sockfd = -1;
    return 0;
}
int sock_connect_udp(sock_header *) { return 0; }
int sock_connect_tcp(sock_header *) { return -1; }
int sock_write(sock_header *sock, const void *buf, int len) { return scripted_send(sock, buf, len, false); }
int sock_write_all(sock_header *sock, const void *buf, int len) { return scripted_send(sock, buf, len, true); }
int sock_read(sock_header *sock, void *buf, int len) { return scripted_receive(sock, buf, len, false); }
int sock_read_all(sock_header *sock, void *buf, int len) { return scripted_receive(sock, buf, len, true); }
int sock_disconnect(sock_header *) { return 0; }
int sock_close(sock_header *sock) {
    sock->sockfd = -1;
    return 0;
}

int sock_wait_readable(sock_header *const *socks, int count, float timeout_seconds, sock_readiness *entries) {
    FUZZ_CHECK(count > 0 && count <= g_count);
    FUZZ_CHECK(timeout_seconds > 0);
    const bool out_of_script = g_script->exhausted();
    const uint8_t mask = out_of_script ? 0xFF : g_script->u8();
    if (!out_of_script && g_script->u8() == 0xEE) {
        errno = EINTR + 1000;  // any reason; it must reach every transfer still waiting
        for (int i = 0; i < count; ++i) end_with(connection_of(socks[i]), SOCK_ERROR, EINTR + 1000);
        return SOCK_ERROR;
    }
    int ready = 0;
    for (int i = 0; i < count; ++i) {
        Connection &c = connection_of(socks[i]);
        FUZZ_CHECK(!c.ended && c.block >= 0);
        const int index = socks[i]->sockfd - 100;
        entries[i].ready = (mask >> index) & 1;
        ready += entries[i].ready;
    }
    return ready;
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ByteReader in(data, size);
    g_script = &in;
    g_count = 1 + in.u8() % kMaxModules;
    static char address[] = "127.0.0.1";
    riltobcp_group *group = riltobcp_group_create(g_count, 10.0f);
    FUZZ_CHECK(group != nullptr);
    std::vector<std::vector<uint8_t>> buffers(static_cast<std::size_t>(g_count));
    std::vector<riltobcp_transfer> transfers(static_cast<std::size_t>(g_count));
    for (int m = 0; m < g_count; ++m) {
        Connection &c = g_connections[m];
        c = Connection{};
        riltobcp_open(&c.header, address, 4660 + m, RILTOBCP_MAX_DATA_BYTES);
        c.header.sock_udp_header.sockfd = 100 + m;
        c.header.sock_udp_header.timeout = kCallersTimeout;
        FUZZ_CHECK(riltobcp_group_add(group, &c.header) == m);
        c.command = (in.u8() & 1) ? RILTOBCP_COMMAND_WRITE : RILTOBCP_COMMAND_READ;
        c.left = in.u16_be() % 700;
        c.next_address = in.u32_be();
        // Exactly the transfer's length on the heap, so an overrun is seen.
        buffers[m].assign(static_cast<std::size_t>(c.left), kFill);
        transfers[m] = {m,   c.command, c.next_address, buffers[m].empty() ? nullptr : buffers[m].data(), c.left,
                        -99, -99};
    }
    const int done = riltobcp_group_run(group, transfers.data(), g_count);

    int counted = 0;
    for (int m = 0; m < g_count; ++m) {
        const Connection &c = g_connections[m];
        const riltobcp_transfer &t = transfers[static_cast<std::size_t>(m)];
        // Every transfer ended through the layer: nothing is left waiting.
        FUZZ_CHECK(c.ended);
        FUZZ_CHECK(c.header.sock_udp_header.timeout == kCallersTimeout);
        if (c.failed) {
            FUZZ_CHECK(t.result == c.failed_status);
            FUZZ_CHECK(t.error == c.failed_errno);
        } else {
            FUZZ_CHECK(t.result == c.received);
            FUZZ_CHECK(t.error == 0);
            ++counted;
        }
    }
    FUZZ_CHECK(done == counted);
    riltobcp_group_destroy(group);
    for (int m = 0; m < g_count; ++m) riltobcp_close(&g_connections[m].header);
    g_script = nullptr;
    return 0;
}

}  // extern "C"
