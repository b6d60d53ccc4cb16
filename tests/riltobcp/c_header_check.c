/* Compiled as C11 with -Werror: the library's headers are usable from C. */
#include "riltobcp.h"
#include "sock.h"

int c_header_check(void);

int c_header_check(void) {
    riltobcp_header conn;
    bcp_header header;
    riltobcp_set_header(&header, 0xFF, 0xC0, 1, 4, 0x10);
    conn.send_header = header;
    return riltobcp_debug + conn.send_header.length;
}
