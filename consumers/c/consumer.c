/*
 * A C program on the installed riltobcp: writes 8 bytes to a module, reads
 * them back through the shared library and the socket layer, and checks them.
 *
 *   riltobcp_c_consumer PORT     (the module on 127.0.0.1)
 *
 * Prints "c consumer: riltobcp VERSION ok" and exits 0 when the bytes match.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "riltobcp.h"
#include "riltobcp_protocol.h"
#include "riltobcp_version.h"
#include "sock.h"

#if !RILTOBCP_VERSION_CHECK(0, 1, 0)
#error "needs riltobcp 0.1.0 or later"
#endif

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s PORT\n", argv[0]);
        return 2;
    }
    char ip[] = "127.0.0.1";
    const int port = atoi(argv[1]);
    uint8_t written[8] = {0xc0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
    uint8_t read_back[8] = {0};

    riltobcp_header conn;
    int retlen = 0;
    int ok = 0;
    if (riltobcp_open(&conn, ip, port, RILTOBCP_MAX_DATA_BYTES) == 0 && riltobcp_connect(&conn) == 0) {
        conn.sock_udp_header.timeout = 2.0f;
        const int w = riltobcp_write_registers(&conn, 0x200, written, (int)sizeof written, &retlen);
        const int r = w >= 0 ? riltobcp_read_registers(&conn, 0x200, read_back, (int)sizeof read_back, &retlen) : w;
        ok = w >= 0 && r == (int)sizeof read_back + RILTOBCP_HEADER_BYTES &&
             memcmp(written, read_back, sizeof written) == 0;
        if (!ok) fprintf(stderr, "c consumer: write %d, read %d, bytes %s\n", w, r, ok ? "match" : "differ");
        riltobcp_disconnect(&conn);
    }
    riltobcp_close(&conn);
    if (!ok) return 1;
    printf("c consumer: riltobcp %s ok\n", RILTOBCP_VERSION_STRING);
    return 0;
}
