/*
 * psdmodule: the module control component. A module control connection
 * (psd_header) bundles a module's bus-control connection (UDP register bus) with
 * the records of its TCP data port: one 8-byte request and one 8-byte response.
 *
 * The request and response unions are laid out byte for byte as they travel on
 * the data port; every view is exactly 8 bytes and `cmd` is always byte 7.
 * The byte order of read_len.length is the sender's to choose; the data-port
 * read request goes out little-endian: A3 00 00 00 00 00 00 28 asks for 163.
 */
#ifndef PSDMODULE_PSDMODULE_H
#define PSDMODULE_PSDMODULE_H

#include <stddef.h>
#include <stdint.h>

#include "../riltobcp/riltobcp.h"
#include "../sock/sock.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct read_len {
    uint32_t length;  /* [0:4) */
    uint8_t dummy[3]; /* [4:7) filler */
    uint8_t cmd;      /* [7] */
} read_len;

typedef struct mem_ctrl {
    uint8_t dummy[4]; /* [0:4) filler */
    uint8_t dl;       /* [4] */
    uint8_t dh;       /* [5] */
    uint8_t ah;       /* [6] */
    uint8_t cmd;      /* [7] */
} mem_ctrl;

typedef union psd_request {
    read_len len;
    mem_ctrl ctl;
    uint8_t data[8];
} psd_request;

typedef struct event_data {
    uint8_t pulse[3]; /* [0:3) */
    uint8_t psd;      /* [3] */
    uint8_t t0[3];    /* [4:7) */
    uint8_t cmd;      /* [7] */
} event_data;

typedef struct t0_data {
    uint8_t k[5]; /* [0:5) */
    uint8_t m;    /* [5] */
    uint8_t c;    /* [6] */
    uint8_t cmd;  /* [7] */
} t0_data;

typedef union psd_response {
    event_data event;
    t0_data t0;
    uint8_t data[8];
} psd_response;

/* One module control connection. riltobcp_header is the first member, so the
 * record's address is also the address of its bus-control connection. */
typedef struct psd_header {
    /* "struct" so that C++ accepts a member named after its own type */
    struct riltobcp_header riltobcp_header; /* register bus over UDP */
    sock_header sock_tcp_header;            /* data port over TCP */
    uint8_t *packet;                        /* the component's data-port buffer */
    psd_request request;
    psd_response response;
} psd_header;

#define PSD_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#ifdef __cplusplus
#undef PSD_STATIC_ASSERT
#define PSD_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#endif

PSD_STATIC_ASSERT(sizeof(read_len) == 8, "read_len is 8 bytes");
PSD_STATIC_ASSERT(sizeof(mem_ctrl) == 8, "mem_ctrl is 8 bytes");
PSD_STATIC_ASSERT(sizeof(event_data) == 8, "event_data is 8 bytes");
PSD_STATIC_ASSERT(sizeof(t0_data) == 8, "t0_data is 8 bytes");
PSD_STATIC_ASSERT(sizeof(psd_request) == 8, "psd_request is 8 bytes");
PSD_STATIC_ASSERT(sizeof(psd_response) == 8, "psd_response is 8 bytes");
PSD_STATIC_ASSERT(offsetof(read_len, length) == 0, "read_len.length at 0");
PSD_STATIC_ASSERT(offsetof(read_len, dummy) == 4, "read_len.dummy at 4");
PSD_STATIC_ASSERT(offsetof(read_len, cmd) == 7, "read_len.cmd at 7");
PSD_STATIC_ASSERT(offsetof(mem_ctrl, dummy) == 0, "mem_ctrl.dummy at 0");
PSD_STATIC_ASSERT(offsetof(mem_ctrl, dl) == 4, "mem_ctrl.dl at 4");
PSD_STATIC_ASSERT(offsetof(mem_ctrl, dh) == 5, "mem_ctrl.dh at 5");
PSD_STATIC_ASSERT(offsetof(mem_ctrl, ah) == 6, "mem_ctrl.ah at 6");
PSD_STATIC_ASSERT(offsetof(mem_ctrl, cmd) == 7, "mem_ctrl.cmd at 7");
PSD_STATIC_ASSERT(offsetof(event_data, pulse) == 0, "event_data.pulse at 0");
PSD_STATIC_ASSERT(offsetof(event_data, psd) == 3, "event_data.psd at 3");
PSD_STATIC_ASSERT(offsetof(event_data, t0) == 4, "event_data.t0 at 4");
PSD_STATIC_ASSERT(offsetof(event_data, cmd) == 7, "event_data.cmd at 7");
PSD_STATIC_ASSERT(offsetof(t0_data, k) == 0, "t0_data.k at 0");
PSD_STATIC_ASSERT(offsetof(t0_data, m) == 5, "t0_data.m at 5");
PSD_STATIC_ASSERT(offsetof(t0_data, c) == 6, "t0_data.c at 6");
PSD_STATIC_ASSERT(offsetof(t0_data, cmd) == 7, "t0_data.cmd at 7");
PSD_STATIC_ASSERT(offsetof(psd_header, riltobcp_header) == 0, "the bus-control connection comes first");

/* Brings the module control connection up: opens the bus-control connection
 * header->riltobcp_header toward ip_address:udp_port (UDP) and connects it, with
 * a packet buffer for any transaction of 0 to 255 data bytes. buffer_size is the
 * size in bytes of the component's own data-port buffer `packet`, allocated
 * zeroed (0: none; 2056 is the 8-byte data-port response plus 1024 16-bit
 * words). The data port itself is not opened: sock_tcp_header stays unopened,
 * sockfd -1.
 *
 * The record need not be cleared beforehand: every member is first put into a
 * state that holds nothing. The ip_address text must outlive the connection.
 *
 * Returns 0 when the bus-control connection is connected, ready for
 * riltobcp_read_registers / riltobcp_write_registers on header->riltobcp_header.
 * Returns -2 on a time-out, -1 on any other failure (udp_port outside
 * 1..65535, buffer_size negative, no memory, an address that is not dotted
 * IPv4, no socket); a failed call has released all it took. UDP has no
 * handshake, so a module that does not answer is not seen here but in the
 * first transaction (-2, or -1 once the host reports the port unreachable).
 * psd_control_exit must follow every call, successful or not. */
int psd_control_init(psd_header *header, char *ip_address, int udp_port, int buffer_size);

/* Takes down and releases what psd_control_init acquired (disconnect and close
 * of the bus-control connection, the data-port buffer), so the record can be
 * discarded. Harmless after an init that failed at any point, and when called
 * again: it releases only what the record still holds. */
void psd_control_exit(psd_header *header);

#ifdef __cplusplus
}
#endif

#endif /* PSDMODULE_PSDMODULE_H */
