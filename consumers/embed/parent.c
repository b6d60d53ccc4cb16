/*
 * The parent project's own program: compiled with the parent's flags only,
 * linked with riltobcp::riltobcp. Exits 0 when the headers it reaches through
 * that target agree with the protocol.
 */
#include "riltobcp.h"
#include "riltobcp_protocol.h"
#include "riltobcp_version.h"
#include "sock.h"

int main(void) {
    riltobcp_header connection = {0};
    (void)connection;
    return RILTOBCP_HEADER_BYTES == 8 && SOCK_TIMEOUT == -2 && RILTOBCP_VERSION_MAJOR >= 0 ? 0 : 1;
}
