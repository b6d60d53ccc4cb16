/* The records of psdmodule.h from C11 (built -std=c11 -Wall -Wextra -Werror
 * -pedantic): the header's compile-time layout checks run here too. */
#include <string.h>

#include "psdmodule.h"
#include "records_test_c.h"

/* Gives the C++ records test a C compiler's view of the same records. The figures travel back in a
   plain struct; the other helpers fill a record of their own and return bytes or a yes or no, so
   no C++ code has to read a union through a second member. No call depends on an earlier one. */
records_c_layout records_c_get_layout(void) {
    /* Starts out uninitialised: a member without an assignment below would reach the test as an
       indeterminate value. */
    records_c_layout layout;
    layout.psd_request_size = sizeof(psd_request);
    layout.psd_response_size = sizeof(psd_response);
    layout.read_len_size = sizeof(read_len);
    layout.mem_ctrl_size = sizeof(mem_ctrl);
    layout.event_data_size = sizeof(event_data);
    layout.t0_data_size = sizeof(t0_data);
    layout.read_len_length = offsetof(read_len, length);
    layout.read_len_dummy = offsetof(read_len, dummy);
    layout.read_len_cmd = offsetof(read_len, cmd);
    layout.mem_ctrl_dummy = offsetof(mem_ctrl, dummy);
    layout.mem_ctrl_dl = offsetof(mem_ctrl, dl);
    layout.mem_ctrl_dh = offsetof(mem_ctrl, dh);
    layout.mem_ctrl_ah = offsetof(mem_ctrl, ah);
    layout.mem_ctrl_cmd = offsetof(mem_ctrl, cmd);
    layout.event_data_pulse = offsetof(event_data, pulse);
    layout.event_data_psd = offsetof(event_data, psd);
    layout.event_data_t0 = offsetof(event_data, t0);
    layout.event_data_cmd = offsetof(event_data, cmd);
    layout.t0_data_k = offsetof(t0_data, k);
    layout.t0_data_m = offsetof(t0_data, m);
    layout.t0_data_c = offsetof(t0_data, c);
    layout.t0_data_cmd = offsetof(t0_data, cmd);
    layout.psd_header_riltobcp_header = offsetof(psd_header, riltobcp_header);
    return layout;
}

void records_c_read_request(uint32_t length, uint8_t cmd, uint8_t bytes[8]) {
    psd_request request;
    memset(&request, 0xEE, sizeof request); /* so a field left unset shows */
    request.len.length = length;
    /* These three stores replace the 0xEE filler; without them bytes 4 to 6 would go out as EE EE
       EE. */
    request.len.dummy[0] = 0;
    request.len.dummy[1] = 0;
    request.len.dummy[2] = 0;
    request.len.cmd = cmd;
    /* data spans the whole record, so this copies 8 bytes in memory order and the caller's buffer
       must have room for them. */
    memcpy(bytes, request.data, sizeof request.data);
}

void records_c_request_cmd_views(uint8_t cmd, uint8_t *ctl_cmd, uint8_t *data_7) {
    psd_request request;
    memset(&request, 0, sizeof request);
    request.len.cmd = cmd;
    *ctl_cmd = request.ctl.cmd;
    *data_7 = request.data[7];
}

void records_c_response_cmd_views(uint8_t cmd, uint8_t *t0_cmd, uint8_t *data_7) {
    psd_response response;
    memset(&response, 0, sizeof response);
    /* event and t0 divide bytes 0 to 6 differently, and cmd at byte 7 is where they meet. */
    response.event.cmd = cmd;
    *t0_cmd = response.t0.cmd;
    *data_7 = response.data[7];
}

int records_c_header_starts_with_connection(void) {
    /* Just the address matters here; the contents are not read. */
    static psd_header header;
    return (void *)&header == (void *)&header.riltobcp_header;
}
