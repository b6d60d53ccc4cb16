/*
 * riltobcp: client library for the bus-control protocol over UDP.
 *
 * A module's register bus is read and written in blocks of 0 to 255 bytes, one
 * request datagram and one reply datagram per transaction. Every packet is an
 * 8-byte header, then data:
 *
 *   [0] type  [1] command  [2] id  [3] length  [4:8) address, big-endian  [8..) data
 *
 * Requests carry type 0xFF and id 1; command 0xC0 reads, 0x80 writes. A read
 * request is the header alone; its reply is the header and `length` bytes. A
 * write request is the header and the data; of its reply only the header is read.
 *
 * Use of a connection, always in this order:
 *   riltobcp_open, riltobcp_connect, any number of riltobcp_read_registers /
 *   riltobcp_write_registers, riltobcp_disconnect, riltobcp_close.
 * The library keeps no state flag: the caller keeps that order, calls
 * riltobcp_close exactly once per riltobcp_open (also after a failed connect),
 * and keeps `length` within 0..255 and within the maxBuf given at open. A
 * length outside 0..255 is refused (-1, errno EINVAL) before anything is
 * sent; any length within it stays inside the packet buffer, whatever maxBuf.
 *
 * Results are the socket layer's: 0 or more is success, -2 a time-out, any
 * other negative value a failure. The library never retries and never compares
 * a reply with its request; the caller sees what the module sent.
 *
 * Tracing: while riltobcp_debug > 0 the library writes its steps to stdout.
 *
 * Threads: one connection serves one caller at a time; separate connections
 * share nothing but riltobcp_debug, a plain int read without synchronisation.
 */
#ifndef RILTOBCP_RILTOBCP_H
#define RILTOBCP_RILTOBCP_H

#include <stdint.h>

#include "../sock/sock.h"

#if defined(RILTOBCP_BUILDING) && defined(__GNUC__)
#define RILTOBCP_API __attribute__((visibility("default")))
#else
#define RILTOBCP_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* One decoded packet header; address in host byte order. */
typedef struct bcp_header {
    uint8_t type;
    uint8_t command;
    uint8_t id;
    uint8_t length;
    uint32_t address;
} bcp_header;

/* One connection to one module. The caller provides the record and keeps it
 * alive from riltobcp_open to riltobcp_close. */
typedef struct riltobcp_header {
    uint8_t *packet;             /* max(maxBuf, 255) + 8 bytes, owned by the connection */
    sock_header sock_udp_header; /* handled by the socket layer only */
    bcp_header send_header;      /* latest request */
    bcp_header recv_header;      /* latest reply, as the module sent it */
} riltobcp_header;

/* Trace switch: > 0 traces to stdout; 0 (at load) and negative values are silent. */
RILTOBCP_API extern int riltobcp_debug;

/* ---- codec: none of these allocate or check; the caller sizes every buffer ---- */

/* Stores the five values into the record. */
RILTOBCP_API void riltobcp_set_header(bcp_header *bcp_header, uint8_t type, uint8_t command, uint8_t id, uint8_t length,
                                      uint32_t address);

/* Copies the record's five fields to the out-parameters. */
RILTOBCP_API void riltobcp_extract_header(bcp_header *bcp_header, uint8_t *type, uint8_t *command, uint8_t *id,
                                          uint8_t *length, uint32_t *address);

/* Writes the 8 header bytes to packet; send_header is not changed. */
RILTOBCP_API void riltobcp_udp_pack_h(uint8_t *packet, bcp_header *send_header);

/* Writes the header, then send_header->length bytes of buffer from packet[8]. */
RILTOBCP_API void riltobcp_udp_pack(uint8_t *packet, bcp_header *send_header, uint8_t *buffer);

/* Decodes packet bytes 0..7 into recv_header. */
RILTOBCP_API void riltobcp_udp_unpack_h(uint8_t *packet, bcp_header *recv_header);

/* Decodes the header, then copies the decoded length's bytes from packet[8]
 * into buffer, then traces "riltobcp_udp_unpack: length=%d  offsetAddress=%x".
 * packet must hold 8 + 255 readable bytes and buffer 255 writable ones unless
 * the caller knows the length field; the read transaction uses a bounded copy. */
RILTOBCP_API void riltobcp_udp_unpack(uint8_t *packet, bcp_header *recv_header, uint8_t *buffer);

/* ---- lifecycle ---- */

/* Records the module's endpoint in the socket layer (keeping the ip_address
 * pointer, not a copy) and obtains a packet buffer of maxBuf + 8 bytes, or of
 * 255 + 8 when maxBuf is smaller (0 and negative values included).
 * Returns 0, also when the socket layer could not open; -1 only when the packet
 * buffer could not be allocated (packet is then NULL; still call riltobcp_close). */
RILTOBCP_API int riltobcp_open(riltobcp_header *conn, char *ip_address, int udp_port, int maxBuf);

/* Connects the UDP socket. Returns the socket layer's status unchanged. */
RILTOBCP_API int riltobcp_connect(riltobcp_header *conn);

/* Takes the socket down; the packet buffer stays until riltobcp_close. */
RILTOBCP_API void riltobcp_disconnect(riltobcp_header *conn);

/* Closes the socket and releases the packet buffer. */
RILTOBCP_API void riltobcp_close(riltobcp_header *conn);

/* ---- transactions: one send, at most one receive, no allocation ---- */

/* Reads `length` bytes at offsetAddress into recvBuf. Returns sock_read's
 * result (>= 0, the reply's size in bytes) and sets *retlen to length, or a
 * negative status with *retlen untouched. At most min(reply length field,
 * length, bytes that arrived after the header) bytes are copied to recvBuf;
 * the rest of recvBuf is left as it was. A length outside 0..255 returns -1
 * with errno EINVAL, nothing sent and *retlen untouched. */
RILTOBCP_API int riltobcp_read_registers(riltobcp_header *conn, int offsetAddress, uint8_t *recvBuf, int length,
                                         int *retlen);

/* Writes `length` bytes of sendBuf at offsetAddress and reads the 8-byte reply
 * header. Returns sock_read_all's result and sets *retlen to length; returns a
 * negative status with *retlen untouched; returns 0 at once, nothing read and
 * *retlen untouched, when the send moved 0 bytes. A length outside 0..255
 * returns -1 with errno EINVAL, nothing sent and *retlen untouched. */
RILTOBCP_API int riltobcp_write_registers(riltobcp_header *conn, int offsetAddress, uint8_t *sendBuf, int length,
                                          int *retlen);

#ifdef __cplusplus
}
#endif

#endif /* RILTOBCP_RILTOBCP_H */
