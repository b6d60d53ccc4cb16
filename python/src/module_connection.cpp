#include "module_connection.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "riltobcp_protocol.h"

namespace riltobcp_python {

namespace {

static_assert(ModuleConnection::kMaxTransactionBytes == RILTOBCP_MAX_DATA_BYTES);

Failure failure(Failure::Kind kind, bool write, uint32_t address, int length, int error = 0) {
    Failure f;
    f.kind = kind;
    f.write = write;
    f.address = address;
    f.length = length;
    f.error = error;
    return f;
}

// The failure behind a negative library status; `error` is errno as the
// socket layer left it. EBADMSG is a datagram shorter than the reply header
// (the layer's read-all refuses it).
Failure status_failure(int status, bool write, uint32_t address, int length, int error) {
    if (status == SOCK_TIMEOUT) return failure(Failure::Kind::timeout, write, address, length, ETIMEDOUT);
    if (error == EBADMSG) return failure(Failure::Kind::short_reply, write, address, length, EBADMSG);
    if (error == 0) error = EIO;  // the layer names its reason; this is only a guard
    return failure(Failure::Kind::socket, write, address, length, error);
}

}  // namespace

ModuleConnection::ModuleConnection(std::string ip_address, int port, float timeout_seconds, bool echo_check)
    : ip_address_(std::move(ip_address)), echo_check_(echo_check) {
    errno = 0;
    if (riltobcp_open(&connection_, ip_address_.data(), port, kMaxTransactionBytes) < 0) {
        setup_failure_ = failure(Failure::Kind::setup, false, 0, 0, errno != 0 ? errno : ENOMEM);
        riltobcp_close(&connection_);
        return;
    }
    open_ = true;
    // The socket layer reads the time-out afresh for every call.
    connection_.sock_udp_header.timeout = timeout_seconds;
    errno = 0;
    if (riltobcp_connect(&connection_) < 0) {
        setup_failure_ = failure(Failure::Kind::setup, false, 0, 0, errno != 0 ? errno : EINVAL);
        close();
        return;
    }
    connected_ = true;
    // The socket layer passes over datagrams whose header does not echo the request.
    if (echo_check_ && sock_set_reply_match(&connection_.sock_udp_header, RILTOBCP_REPLY_ECHO_MASK) < 0) {
        setup_failure_ = failure(Failure::Kind::setup, false, 0, 0, errno);
        close();
    }
}

ModuleConnection::~ModuleConnection() { close(); }

void ModuleConnection::close() {
    if (!open_) return;
    if (connected_) riltobcp_disconnect(&connection_);
    riltobcp_close(&connection_);
    connected_ = false;
    open_ = false;
}

Failure ModuleConnection::read(uint32_t address, uint8_t *out, std::size_t size) {
    // A block of 0 bytes is one header-only transaction: the module still answers.
    std::size_t offset = 0;
    do {
        const int length = static_cast<int>(std::min<std::size_t>(kMaxTransactionBytes, size - offset));
        if (Failure f = read_transaction(address + static_cast<uint32_t>(offset), out + offset, length)) return f;
        offset += static_cast<std::size_t>(length);
    } while (offset < size);
    return {};
}

Failure ModuleConnection::write(uint32_t address, const uint8_t *bytes, std::size_t size) {
    std::size_t offset = 0;
    do {
        const int length = static_cast<int>(std::min<std::size_t>(kMaxTransactionBytes, size - offset));
        if (Failure f = write_transaction(address + static_cast<uint32_t>(offset), bytes + offset, length)) return f;
        offset += static_cast<std::size_t>(length);
    } while (offset < size);
    return {};
}

Failure ModuleConnection::read_transaction(uint32_t address, uint8_t *out, int length) {
    int retlen = 0;
    errno = 0;
    const int status = riltobcp_read_registers(&connection_, static_cast<int>(address), out, length, &retlen);
    if (status < 0) return status_failure(status, false, address, length, errno);
    if (status < length + RILTOBCP_HEADER_BYTES) {
        Failure f = failure(Failure::Kind::short_reply, false, address, length, EBADMSG);
        f.reply_bytes = status;
        return f;
    }
    return check_reply_header(false, address, length);
}

Failure ModuleConnection::write_transaction(uint32_t address, const uint8_t *bytes, int length) {
    int retlen = 0;
    errno = 0;
    // The library does not change the data it sends; its signature predates const.
    const int status = riltobcp_write_registers(&connection_, static_cast<int>(address), const_cast<uint8_t *>(bytes),
                                                length, &retlen);
    if (status < 0) return status_failure(status, true, address, length, errno);
    if (status == 0) return failure(Failure::Kind::not_sent, true, address, length, EIO);
    return check_reply_header(true, address, length);
}

Failure ModuleConnection::check_reply_header(bool write, uint32_t address, int length) const {
    const bcp_header &reply = connection_.recv_header;
    if (!echo_check_ || (reply.address == address && reply.length == length)) return {};
    Failure f = failure(Failure::Kind::foreign_reply, write, address, length, EPROTO);
    f.reply_address = reply.address;
    f.reply_length = reply.length;
    return f;
}

}  // namespace riltobcp_python
