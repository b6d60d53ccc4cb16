/* The data-port records as a C11 translation unit sees them, for the C++
 * records test to compare with its own view. Plain C ABI. */
#ifndef TESTS_PSDMODULE_RECORDS_TEST_C_H
#define TESTS_PSDMODULE_RECORDS_TEST_C_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Sizes and offsets, as C's sizeof and offsetof give them. */
typedef struct records_c_layout {
    size_t psd_request_size, psd_response_size;
    size_t read_len_size, mem_ctrl_size, event_data_size, t0_data_size;
    size_t read_len_length, read_len_dummy, read_len_cmd;
    size_t mem_ctrl_dummy, mem_ctrl_dl, mem_ctrl_dh, mem_ctrl_ah, mem_ctrl_cmd;
    size_t event_data_pulse, event_data_psd, event_data_t0, event_data_cmd;
    size_t t0_data_k, t0_data_m, t0_data_c, t0_data_cmd;
    size_t psd_header_riltobcp_header;
} records_c_layout;

records_c_layout records_c_get_layout(void);

/* Builds a read_len request (length, dummy 0, cmd) and copies its 8 bytes out. */
void records_c_read_request(uint32_t length, uint8_t cmd, uint8_t bytes[8]);

/* Writes `cmd` through one view and reads byte 7 back through the others
 * (union punning, defined in C). Request: writes len.cmd, reads ctl.cmd and
 * data[7]. Response: writes event.cmd, reads t0.cmd and data[7]. */
void records_c_request_cmd_views(uint8_t cmd, uint8_t *ctl_cmd, uint8_t *data_7);
void records_c_response_cmd_views(uint8_t cmd, uint8_t *t0_cmd, uint8_t *data_7);

/* 1 when a psd_header's address is the address of its riltobcp_header member. */
int records_c_header_starts_with_connection(void);

#ifdef __cplusplus
}
#endif

#endif
