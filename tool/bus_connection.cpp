#include "bus_connection.h"

#include <algorithm>
#include <array>
#include <cerrno>

namespace regtool {

namespace {

constexpr int kHeaderBytes = RILTOBCP_HEADER_BYTES;

BusFailure failure(BusFailure::Kind kind, int status, uint32_t address, int length) {
    BusFailure f;
    f.kind = kind;
    f.status = status;
    f.address = address;
    f.length = length;
    return f;
}

// A library call's failure, with the errno the socket layer left (errno is
// cleared before each call, so 0 means the layer gave none).
BusFailure call_failure(int status, int error_number, uint32_t address, int length) {
    BusFailure f = failure(failure_kind_of(status), status, address, length);
    if (f.kind == BusFailure::Kind::socket) f.error_number = error_number;
    return f;
}

// A write reads the reply's header with sock_read_all, which refuses a
// shorter datagram with -1 and errno EBADMSG.
bool is_short_datagram(int error_number) { return error_number == EBADMSG; }

}  // namespace

BusFailure::Kind failure_kind_of(int status) {
    return status == SOCK_TIMEOUT ? BusFailure::Kind::timeout : BusFailure::Kind::socket;
}

BusConnection::BusConnection(const BusTarget &target) : ip_address_(target.ip_address) {
    open_status_ = riltobcp_open(&connection_, ip_address_.data(), target.port, kMaxTransactionBytes);
    // The socket layer reads the time-out afresh for every call.
    connection_.sock_udp_header.timeout = target.timeout_seconds;
}

BusConnection::~BusConnection() {
    if (connected_) riltobcp_disconnect(&connection_);
    riltobcp_close(&connection_);
}

std::optional<BusFailure> BusConnection::connect() {
    if (open_status_ < 0) return failure(BusFailure::Kind::open, open_status_, 0, 0);
    errno = 0;
    const int status = riltobcp_connect(&connection_);
    if (status < 0) {
        BusFailure f = failure(BusFailure::Kind::connect, status, 0, 0);
        f.error_number = errno;
        return f;
    }
    connected_ = true;
    // Modules echo the request's header, so a reply naming another command,
    // address or length is passed over rather than taken.
    if (sock_set_reply_match(&connection_.sock_udp_header, RILTOBCP_REPLY_ECHO_MASK) != 0) {
        BusFailure f = failure(BusFailure::Kind::socket, SOCK_ERROR, 0, 0);
        f.error_number = errno;
        return f;
    }
    return std::nullopt;
}

std::optional<BusFailure> BusConnection::read(uint32_t address, std::span<uint8_t> out) {
    // Staged so that a failing block leaves `out` as it was.
    std::array<uint8_t, kMaxTransactionBytes> chunk{};
    for (std::size_t offset = 0; offset < out.size(); offset += kMaxTransactionBytes) {
        const int length = static_cast<int>(std::min<std::size_t>(kMaxTransactionBytes, out.size() - offset));
        const uint32_t chunk_address = address + static_cast<uint32_t>(offset);
        if (auto failed = read_transaction(chunk_address, chunk.data(), length)) return failed;
        std::copy_n(chunk.begin(), length, out.begin() + static_cast<std::ptrdiff_t>(offset));
    }
    return std::nullopt;
}

std::optional<BusFailure> BusConnection::write(uint32_t address, std::span<const uint8_t> bytes) {
    for (std::size_t offset = 0; offset < bytes.size(); offset += kMaxTransactionBytes) {
        const int length = static_cast<int>(std::min<std::size_t>(kMaxTransactionBytes, bytes.size() - offset));
        if (auto failed = write_transaction(address + static_cast<uint32_t>(offset), bytes.data() + offset, length))
            return failed;
    }
    return std::nullopt;
}

std::optional<BusFailure> BusConnection::read_transaction(uint32_t address, uint8_t *out, int length) {
    int retlen = 0;
    errno = 0;
    const int status = riltobcp_read_registers(&connection_, static_cast<int>(address), out, length, &retlen);
    if (status < 0) return call_failure(status, errno, address, length);
    if (status < length + kHeaderBytes) {
        BusFailure f = failure(BusFailure::Kind::short_reply, status, address, length);
        f.reply_bytes = status;
        f.expected_bytes = length + kHeaderBytes;
        return f;
    }
    return check_reply_header(address, length);
}

std::optional<BusFailure> BusConnection::write_transaction(uint32_t address, const uint8_t *bytes, int length) {
    int retlen = 0;
    errno = 0;
    // The library does not change the data it sends; its signature predates const.
    const int status = riltobcp_write_registers(&connection_, static_cast<int>(address), const_cast<uint8_t *>(bytes),
                                                length, &retlen);
    const int error_number = errno;
    if (status == SOCK_ERROR && is_short_datagram(error_number)) {
        BusFailure f = failure(BusFailure::Kind::short_reply, status, address, length);
        f.reply_bytes = -1;  // sock_read_all does not say how many bytes came
        f.expected_bytes = kHeaderBytes;
        return f;
    }
    if (status < 0) return call_failure(status, error_number, address, length);
    if (status == 0) return failure(BusFailure::Kind::not_sent, status, address, length);
    return check_reply_header(address, length);
}

std::optional<BusFailure> BusConnection::check_reply_header(uint32_t address, int length) const {
    const bcp_header &reply = connection_.recv_header;
    if (reply.address == address && reply.length == length) return std::nullopt;
    BusFailure f = failure(BusFailure::Kind::foreign_reply, 0, address, length);
    f.reply_address = reply.address;
    f.reply_length = reply.length;
    return f;
}

}  // namespace regtool
