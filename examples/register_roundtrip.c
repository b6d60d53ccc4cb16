/*
 * register_roundtrip: writes a block of registers on a module, reads it back
 * through the bus-control library with tracing on, and shows both.
 *
 *   register_roundtrip [IP [PORT [ADDRESS]]]   defaults: 127.0.0.1 4660 0x100
 *
 * Exit status: 0 when the block read back equals the block written, 1 otherwise.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "riltobcp.h"
#include "riltobcp_protocol.h"

static void show(const char *label, const uint8_t *bytes, int count) {
    printf("%s", label);
    for (int i = 0; i < count; ++i) printf(" %02x", bytes[i]);
    printf("\n");
}

int main(int argc, char **argv) {
    char *ip = argc > 1 ? argv[1] : "127.0.0.1";
    int port = argc > 2 ? atoi(argv[2]) : RILTOBCP_DEFAULT_PORT;
    int address = argc > 3 ? (int)strtol(argv[3], NULL, 0) : 0x100;

    uint8_t written[16];
    for (int i = 0; i < (int)sizeof written; ++i) written[i] = (uint8_t)(0xA0 + i);
    uint8_t read_back[sizeof written];
    memset(read_back, 0, sizeof read_back);

    riltobcp_debug = 1;
    riltobcp_header conn;
    int retlen = 0;
    int ok = 0;
    if (riltobcp_open(&conn, ip, port, RILTOBCP_MAX_DATA_BYTES) == 0 && riltobcp_connect(&conn) >= 0) {
        int w = riltobcp_write_registers(&conn, address, written, (int)sizeof written, &retlen);
        int r = w >= 0 ? riltobcp_read_registers(&conn, address, read_back, (int)sizeof read_back, &retlen) : w;
        riltobcp_debug = 0;
        printf("\nmodule %s:%d, %d bytes at 0x%x: write -> %d, read -> %d\n", ip, port, (int)sizeof written, address, w,
               r);
        show("written:  ", written, (int)sizeof written);
        show("read back:", read_back, (int)sizeof read_back);
        ok = w >= 0 && r >= 0 && memcmp(written, read_back, sizeof written) == 0;
        printf("%s\n", ok ? "match" : (w == -2 || r == -2) ? "time-out" : "MISMATCH");
        riltobcp_debug = 1;
        riltobcp_disconnect(&conn);
    }
    riltobcp_close(&conn);
    return ok ? 0 : 1;
}
