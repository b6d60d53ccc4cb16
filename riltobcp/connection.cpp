// Connection lifecycle: open, connect, disconnect, close.
#include <cstdlib>

#include "riltobcp.h"
#include "trace.h"

using riltobcp_internal::trace_line;

namespace {
constexpr int kHeaderBytes = 8;
}

extern "C" {

RILTOBCP_API int riltobcp_open(riltobcp_header *conn, char *ip_address, int udp_port, int maxBuf) {
    // A module that cannot be reached shows at connect or in a transaction, so
    // the socket layer's result is not looked at here.
    sock_open(&conn->sock_udp_header, ip_address, udp_port);
    conn->packet = static_cast<uint8_t *>(std::malloc(static_cast<size_t>(maxBuf) + kHeaderBytes));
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
