/*
 * set_register: sets one register of a module by name, as a register access
 * tool would, and reads it back through the bus-control library.
 *
 *   set_register NAME VALUE [IP]     defaults: IP 127.0.0.1
 *
 * The name may be abbreviated (the first register in table order whose name
 * begins with it); VALUE is decimal, 0x hexadecimal or 0 octal and must fit
 * the register's size. The register write always goes to UDP port 4660.
 * Exit status: 0 when the value read back is the value written, 1 otherwise.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "pm_reg.h"
#include "riltobcp.h"
#include "riltobcp_protocol.h"

static register_info registers[] = {
    {"control", 0x0000, 1, 1, 1, NULL, NULL, NULL},
    {"threshold", 0x0010, 2, 1, 1, NULL, NULL, NULL},
    {"threshold_high", 0x0012, 2, 1, 1, NULL, NULL, NULL},
    {"trigger_delay", 0x0020, 4, 1, 1, NULL, NULL, NULL},
    {NULL, 0, 0, 0, 0, NULL, NULL, NULL},
};

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: set_register NAME VALUE [IP]\n");
        return 1;
    }
    char *ip = argc > 3 ? argv[3] : "127.0.0.1";
    register_info *reg = find_register(argv[1], (int)strlen(argv[1]), registers);
    if (reg == NULL) {
        fprintf(stderr, "set_register: no register named %s\n", argv[1]);
        return 1;
    }
    if (fits_in_bytes(argv[2], (unsigned)reg->length) != 0) {
        fprintf(stderr, "set_register: %s: value %s does not fit %d bytes (%s)\n", reg->name, argv[2], reg->length,
                strerror(errno));
        return 1;
    }

    /* Registers hold their value most significant byte first. */
    unsigned long long value = strtoull(argv[2], NULL, 0);
    unsigned char bytes[8];
    for (int i = reg->length - 1; i >= 0; --i, value >>= 8) bytes[i] = (unsigned char)value;

    int status = write_module_register(ip, reg, bytes);
    printf("set %s (0x%04x, %d bytes) = %s -> %d\n", reg->name, reg->address, reg->length, argv[2], status);
    if (status != 0) return 1;

    riltobcp_header conn;
    unsigned char read_back[8] = {0};
    int retlen = 0;
    int result = -1;
    if (riltobcp_open(&conn, ip, RILTOBCP_DEFAULT_PORT, RILTOBCP_MAX_DATA_BYTES) == 0 && riltobcp_connect(&conn) >= 0) {
        result = riltobcp_read_registers(&conn, reg->address, read_back, reg->length, &retlen);
        riltobcp_disconnect(&conn);
    }
    riltobcp_close(&conn);

    printf("read back %s:", reg->name);
    for (int i = 0; i < reg->length; ++i) printf(" %02x", read_back[i]);
    printf(" (result %d)\n", result);
    return result >= 0 && memcmp(bytes, read_back, (size_t)reg->length) == 0 ? 0 : 1;
}
