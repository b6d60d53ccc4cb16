// Fuzz target: register transactions on one connection, fed arbitrary reply
// datagrams and arbitrary socket-layer results through the scripted layer.
//
// Whatever the module sends, a read never writes past the `length` bytes of
// the caller's recvBuf nor reads or writes past the connection's packet buffer
// (both on the heap, so AddressSanitizer sees any
// overrun; the buffer has room for 255 data bytes whatever maxBuf says);
// results, retlen, recv_header and the bytes on the wire are checked against
// what the socket layer was scripted to do. A length outside 0..255 must be
// refused with -1 and EINVAL before the socket layer is called.
//
// Input, read from the front (missing bytes read as 0):
//   [0]      maxBuf, 0..255
//   [1]      bit 0: tracing on (riltobcp_debug 1, stdout goes to /dev/null)
//   then up to 16 transactions, each:
//   [0]      bit 0: 0 read, 1 write; bit 1: a length outside 0..255 instead
//            ([1] + 256 with bit 2 clear, -1 - [1] with bit 2 set)
//   [1]      length, taken modulo maxBuf + 1 (the caller's limit)
//   [2:6)    offsetAddress, big-endian
//   [6]      send outcome, modulo 5: 0 what a socket would return, 1 that value
//            cut to [7:11) modulo (value + 1), 2 -2, 3 -1, 4 [7:11) as it is
//   [7:11)   send value, big-endian
//   [11]     receive outcome, as [6]
//   [12:16)  receive value, big-endian
//   [16:18)  reply size, big-endian, at most 300
//   [18..)   the reply datagram
#include <sanitizer/allocator_interface.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "byte_reader.h"
#include "fuzz_check.h"
#include "riltobcp.h"
#include "riltobcp_protocol.h"
#include "scripted_sock.h"
#include "support/guarded_buffer.h"

namespace {

using fuzz_support::ByteReader;
using test_support::GuardedBuffer;

constexpr int kHeaderBytes = RILTOBCP_HEADER_BYTES;
constexpr int kMaxTransactions = 16;
constexpr std::size_t kMaxReplyBytes = 300;
constexpr uint8_t kRecvFill = 0xEE;
constexpr int kRetlenUntouched = -77;

int scripted_result(uint8_t outcome, int32_t value, int natural) {
    switch (outcome % 5) {
    case 0: return natural;
    case 1:
        return natural > 0 ? static_cast<int>(static_cast<uint32_t>(value) % static_cast<uint32_t>(natural + 1)) : 0;
    case 2: return SOCK_TIMEOUT;
    case 3: return SOCK_ERROR;
    default: return value;
    }
}

struct Scripted {
    bool write;
    bool out_of_range;  // length outside 0..255
    int length;
    int32_t address;
    uint8_t send_outcome;
    int32_t send_value;
    uint8_t receive_outcome;
    int32_t receive_value;
    std::vector<uint8_t> reply;
};

Scripted read_script(ByteReader &in, int max_buf) {
    Scripted s;
    const uint8_t kind = in.u8();
    s.write = (kind & 1) != 0;
    s.out_of_range = (kind & 2) != 0;
    const uint8_t length = in.u8();
    if (!s.out_of_range)
        s.length = length % (max_buf + 1);
    else
        s.length = (kind & 4) ? -1 - length : RILTOBCP_MAX_DATA_BYTES + 1 + length;
    s.address = in.i32_be();
    s.send_outcome = in.u8();
    s.send_value = in.i32_be();
    s.receive_outcome = in.u8();
    s.receive_value = in.i32_be();
    const std::size_t reply_size = in.u16_be();
    s.reply = in.bytes(reply_size < kMaxReplyBytes ? reply_size : kMaxReplyBytes);
    return s;
}

bcp_header decode(const uint8_t *bytes) {
    return bcp_header{bytes[0], bytes[1], bytes[2], bytes[3],
                      static_cast<uint32_t>(bytes[4]) << 24 | static_cast<uint32_t>(bytes[5]) << 16 |
                          static_cast<uint32_t>(bytes[6]) << 8 | bytes[7]};
}

bool same_header(const bcp_header &a, const bcp_header &b) {
    return a.type == b.type && a.command == b.command && a.id == b.id && a.length == b.length && a.address == b.address;
}

std::vector<uint8_t> request_header(uint8_t command, int length, int32_t address) {
    const auto a = static_cast<uint32_t>(address);
    return {RILTOBCP_TYPE,
            command,
            RILTOBCP_ID,
            static_cast<uint8_t>(length),
            static_cast<uint8_t>(a >> 24),
            static_cast<uint8_t>(a >> 16),
            static_cast<uint8_t>(a >> 8),
            static_cast<uint8_t>(a)};
}

void check_read(riltobcp_header &conn, const Scripted &s) {
    const int reply_room = s.length + kHeaderBytes;
    const int natural_receive =
        static_cast<int>(s.reply.size() < static_cast<std::size_t>(reply_room) ? s.reply.size() : reply_room);
    const int send_result = scripted_result(s.send_outcome, s.send_value, kHeaderBytes);
    const int receive_result = scripted_result(s.receive_outcome, s.receive_value, natural_receive);
    fuzz_sock::begin({send_result, receive_result, s.reply});

    GuardedBuffer recv_buf(static_cast<std::size_t>(s.length), kRecvFill);
    const bcp_header recv_before = conn.recv_header;
    int retlen = kRetlenUntouched;
    const int result = riltobcp_read_registers(&conn, s.address, recv_buf.data(), s.length, &retlen);
    const fuzz_sock::Record &rec = fuzz_sock::record();

    FUZZ_CHECK(recv_buf.guards_intact());
    FUZZ_CHECK(rec.send_calls == 1 && !rec.send_whole && rec.send_buffer == conn.packet);
    FUZZ_CHECK(rec.sent == request_header(RILTOBCP_COMMAND_READ, s.length, s.address));

    auto recv_untouched_from = [&](int first) {
        for (int i = first; i < s.length; ++i)
            if (recv_buf[static_cast<std::size_t>(i)] != kRecvFill) return false;
        return true;
    };

    if (send_result < 0) {
        FUZZ_CHECK(result == send_result);
        FUZZ_CHECK(rec.receive_calls == 0);
        FUZZ_CHECK(retlen == kRetlenUntouched && recv_untouched_from(0));
        FUZZ_CHECK(same_header(conn.recv_header, recv_before));
        return;
    }
    FUZZ_CHECK(rec.receive_calls == 1 && !rec.receive_whole && rec.receive_buffer == conn.packet);
    FUZZ_CHECK(rec.receive_length == reply_room);
    if (receive_result < 0) {
        FUZZ_CHECK(result == receive_result);
        FUZZ_CHECK(retlen == kRetlenUntouched && recv_untouched_from(0));
        FUZZ_CHECK(same_header(conn.recv_header, recv_before));
        return;
    }

    // The packet as the library saw it: cleared over length + 8 bytes, then
    // the datagram copied over the front.
    std::vector<uint8_t> packet(static_cast<std::size_t>(reply_room), 0);
    if (rec.reply_bytes_copied > 0) std::memcpy(packet.data(), s.reply.data(), rec.reply_bytes_copied);

    FUZZ_CHECK(result == receive_result);
    FUZZ_CHECK(retlen == s.length);
    FUZZ_CHECK(same_header(conn.recv_header, decode(packet.data())));
    // Copied: the reply's length field, bounded by what the caller asked for
    // and by what arrived behind the header.
    int copied = packet[RILTOBCP_OFFSET_LENGTH];
    if (copied > s.length) copied = s.length;
    const int arrived = receive_result - kHeaderBytes;
    if (copied > arrived) copied = arrived > 0 ? arrived : 0;
    FUZZ_CHECK(copied == 0 ||
               std::memcmp(recv_buf.data(), packet.data() + kHeaderBytes, static_cast<std::size_t>(copied)) == 0);
    FUZZ_CHECK(recv_untouched_from(copied));
}

// Refused before anything reaches the socket layer; the caller's buffers are
// sized for the largest block, so only the library's own checks stand between
// the length and an overrun.
void check_refused(riltobcp_header &conn, const Scripted &s) {
    fuzz_sock::begin({});
    std::vector<uint8_t> buffer(RILTOBCP_MAX_DATA_BYTES, kRecvFill);
    const bcp_header recv_before = conn.recv_header;
    int retlen = kRetlenUntouched;
    errno = 0;
    const int result = s.write ? riltobcp_write_registers(&conn, s.address, buffer.data(), s.length, &retlen)
                               : riltobcp_read_registers(&conn, s.address, buffer.data(), s.length, &retlen);
    FUZZ_CHECK(result == SOCK_ERROR && errno == EINVAL);
    FUZZ_CHECK(fuzz_sock::record().send_calls == 0 && fuzz_sock::record().receive_calls == 0);
    FUZZ_CHECK(retlen == kRetlenUntouched);
    FUZZ_CHECK(same_header(conn.recv_header, recv_before));
}

void check_write(riltobcp_header &conn, const Scripted &s) {
    const int natural_send = s.length + kHeaderBytes;
    const int natural_receive = s.reply.size() >= kHeaderBytes ? kHeaderBytes : -1;
    const int send_result = scripted_result(s.send_outcome, s.send_value, natural_send);
    const int receive_result = scripted_result(s.receive_outcome, s.receive_value, natural_receive);
    fuzz_sock::begin({send_result, receive_result, s.reply});

    // Exactly length bytes on the heap: a longer read of sendBuf is an overrun.
    std::vector<uint8_t> data(static_cast<std::size_t>(s.length));
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
    const auto send_buf = std::make_unique<uint8_t[]>(data.size());
    if (!data.empty()) std::memcpy(send_buf.get(), data.data(), data.size());

    const bcp_header recv_before = conn.recv_header;
    int retlen = kRetlenUntouched;
    const int result = riltobcp_write_registers(&conn, s.address, send_buf.get(), s.length, &retlen);
    const fuzz_sock::Record &rec = fuzz_sock::record();

    std::vector<uint8_t> request = request_header(RILTOBCP_COMMAND_WRITE, s.length, s.address);
    request.insert(request.end(), data.begin(), data.end());
    FUZZ_CHECK(rec.send_calls == 1 && rec.send_whole && rec.send_buffer == conn.packet);
    FUZZ_CHECK(rec.sent == request);
    FUZZ_CHECK(data.empty() || std::memcmp(send_buf.get(), data.data(), data.size()) == 0);

    if (send_result <= 0) {
        FUZZ_CHECK(result == send_result);
        FUZZ_CHECK(rec.receive_calls == 0);
        FUZZ_CHECK(retlen == kRetlenUntouched);
        FUZZ_CHECK(same_header(conn.recv_header, recv_before));
        return;
    }
    FUZZ_CHECK(rec.receive_calls == 1 && rec.receive_whole && rec.receive_buffer == conn.packet);
    FUZZ_CHECK(rec.receive_length == kHeaderBytes);
    if (receive_result < 0) {
        FUZZ_CHECK(result == receive_result);
        FUZZ_CHECK(retlen == kRetlenUntouched);
        FUZZ_CHECK(same_header(conn.recv_header, recv_before));
        return;
    }
    // The reply header lands over the request's first bytes; nothing clears them.
    if (rec.reply_bytes_copied > 0) std::memcpy(request.data(), s.reply.data(), rec.reply_bytes_copied);
    FUZZ_CHECK(result == receive_result);
    FUZZ_CHECK(retlen == s.length);
    FUZZ_CHECK(same_header(conn.recv_header, decode(request.data())));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // Trace lines are exercised but not kept; libFuzzer reports on stderr.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    ByteReader in(data, size);
    const int max_buf = in.u8();
    riltobcp_debug = (in.u8() & 1) ? 1 : 0;

    char address[] = "127.0.0.1";
    riltobcp_header conn;
    FUZZ_CHECK(riltobcp_open(&conn, address, RILTOBCP_DEFAULT_PORT, max_buf) == 0);
    FUZZ_CHECK(conn.packet != nullptr);
    FUZZ_CHECK(__sanitizer_get_allocated_size(conn.packet) == RILTOBCP_MAX_PACKET_BYTES);
    FUZZ_CHECK(riltobcp_connect(&conn) == 0);

    for (int i = 0; i < kMaxTransactions && !in.exhausted(); ++i) {
        const Scripted s = read_script(in, max_buf);
        if (s.out_of_range)
            check_refused(conn, s);
        else if (s.write)
            check_write(conn, s);
        else
            check_read(conn, s);
    }

    riltobcp_disconnect(&conn);
    riltobcp_close(&conn);
    FUZZ_CHECK(conn.packet == nullptr);
    std::fflush(stdout);
    riltobcp_debug = 0;
    return 0;
}
