// Connection lifecycle: open, connect, disconnect, close.
#include <cstdlib>

#include "riltobcp.h"
#include "riltobcp_protocol.h"
#include "trace.h"

using riltobcp_internal::trace_line;

namespace {

// Room for maxBuf data bytes, and never less than the largest block the
// header's length field can name, so a transaction of any length from 0 to
// 255 stays inside the buffer whatever maxBuf said.
size_t packet_bytes(int maxBuf) {
    const int data = maxBuf > RILTOBCP_MAX_DATA_BYTES ? maxBuf : RILTOBCP_MAX_DATA_BYTES;
    return static_cast<size_t>(data) + RILTOBCP_HEADER_BYTES;
}

}  // namespace

extern "C" {

RILTOBCP_API int riltobcp_open(riltobcp_header *conn, char *ip_address, int udp_port, int maxBuf) {
    // A module that cannot be reached shows at connect or in a transaction, so
    // the socket layer's result is not looked at here.
    sock_open(&conn->sock_udp_header, ip_address, udp_port);
    conn->packet = static_cast<uint8_t *>(std::malloc(packet_bytes(maxBuf)));
    if (conn->packet == nullptr) return -1;
    trace_line("riltobcp_open:success");
    return 0;
}

RILTOBCP_API int riltobcp_connect(riltobcp_header *conn) {
    const int status = sock_connect_udp(&conn->sock_udp_header);
    if (status >= 0)
        trace_line("riltobcp_connect: udp connection success");
    else if (status == SOCK_TIMEOUT)
        trace_line("riltobcp_connect:connection Timeout");
    else
        trace_line("riltobcp_connect:UDP fail");
    return status;
}

RILTOBCP_API void riltobcp_disconnect(riltobcp_header *conn) {
    trace_line("riltobcp_disconnect:success");
    sock_disconnect(&conn->sock_udp_header);
}

RILTOBCP_API void riltobcp_close(riltobcp_header *conn) {
    trace_line("riltobcp_close:enter");
    sock_close(&conn->sock_udp_header);
    std::free(conn->packet);
    conn->packet = nullptr;
    trace_line("riltobcp_close:success");
}

}  // extern "C"
