// Register read and write transactions: one request, at most one reply.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "riltobcp.h"
#include "riltobcp_protocol.h"
#include "trace.h"

using riltobcp_internal::trace_dump;
using riltobcp_internal::trace_line;
using riltobcp_internal::tracing;

namespace {

constexpr int kHeaderBytes = RILTOBCP_HEADER_BYTES;
constexpr uint8_t kType = RILTOBCP_TYPE;
constexpr uint8_t kCommandRead = RILTOBCP_COMMAND_READ;
constexpr uint8_t kCommandWrite = RILTOBCP_COMMAND_WRITE;
constexpr uint8_t kId = RILTOBCP_ID;

// A length the header cannot carry would run past the packet buffer, which
// holds a header and at most RILTOBCP_MAX_DATA_BYTES.
bool length_fits(int length) { return length >= 0 && length <= RILTOBCP_MAX_DATA_BYTES; }

// How many data bytes of a read reply may go to the caller: never more than
// the caller asked for (the size of recvBuf), nor more than arrived behind the
// header. The reply's own length field is capped by both.
int read_copy_limit(int length, int received) {
    const int arrived = received - kHeaderBytes;
    if (arrived <= 0) return 0;
    return arrived < length ? arrived : length;
}

}  // namespace

extern "C" {

RILTOBCP_API int riltobcp_read_registers(riltobcp_header *conn, int offsetAddress, uint8_t *recvBuf, int length,
                                         int *retlen) {
    if (!length_fits(length)) {
        errno = EINVAL;
        return SOCK_ERROR;
    }
    riltobcp_set_header(&conn->send_header, kType, kCommandRead, kId, static_cast<uint8_t>(length),
                        static_cast<uint32_t>(offsetAddress));
    riltobcp_udp_pack_h(conn->packet, &conn->send_header);
    if (tracing()) {
        trace_line("riltobcp_read_registers: write header:");
        trace_dump(conn->packet, kHeaderBytes);
    }

    int status = sock_write(&conn->sock_udp_header, conn->packet, kHeaderBytes);
    if (status < 0) return status;
    trace_line("sock_write_all is done...");

    const int reply_bytes = length + kHeaderBytes;
    std::memset(conn->packet, 0, static_cast<size_t>(reply_bytes));
    status = sock_read(&conn->sock_udp_header, conn->packet, reply_bytes);
    if (status < 0) return status;
    if (tracing()) {
        std::fputs("riltobcp_read_registers: read header: ", stdout);
        trace_dump(conn->packet, reply_bytes);
    }

    riltobcp_internal::unpack_bounded(conn->packet, &conn->recv_header, recvBuf, read_copy_limit(length, status));
    *retlen = length;
    trace_line("riltobcp_read_registers:success");
    return status;
}

RILTOBCP_API int riltobcp_write_registers(riltobcp_header *conn, int offsetAddress, uint8_t *sendBuf, int length,
                                          int *retlen) {
    if (!length_fits(length)) {
        errno = EINVAL;
        return SOCK_ERROR;
    }
    riltobcp_set_header(&conn->send_header, kType, kCommandWrite, kId, static_cast<uint8_t>(length),
                        static_cast<uint32_t>(offsetAddress));
    riltobcp_udp_pack(conn->packet, &conn->send_header, sendBuf);

    int status = sock_write_all(&conn->sock_udp_header, conn->packet, length + kHeaderBytes);
    if (status <= 0) return status;

    status = sock_read_all(&conn->sock_udp_header, conn->packet, kHeaderBytes);
    if (status < 0) return status;

    riltobcp_udp_unpack_h(conn->packet, &conn->recv_header);
    *retlen = length;
    trace_line("riltobcp_write_registers:success");
    return status;
}

}  // extern "C"
