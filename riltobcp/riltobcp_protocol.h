/*
 * riltobcp_protocol: the facts of the bus-control protocol on the wire, in one
 * place for the library, the emulator, the tools and the tests.
 *
 *   [0] type  [1] command  [2] id  [3] length  [4:8) address, big-endian  [8..) data
 *
 * Plain macros, so that C and C++ callers, array bounds and case labels can
 * all use them. Compiles as C11 and C++.
 */
#ifndef RILTOBCP_RILTOBCP_PROTOCOL_H
#define RILTOBCP_RILTOBCP_PROTOCOL_H

/* Every packet starts with this many header bytes. */
#define RILTOBCP_HEADER_BYTES 8

/* The length field is 8 bits: one transaction moves at most this many data bytes. */
#define RILTOBCP_MAX_DATA_BYTES 255

/* The largest packet either side sends: a header and a full block. */
#define RILTOBCP_MAX_PACKET_BYTES (RILTOBCP_HEADER_BYTES + RILTOBCP_MAX_DATA_BYTES)

/* Byte [0] of every request. */
#define RILTOBCP_TYPE 0xFF

/* Byte [1]: read `length` bytes at the address / write the data that follows. */
#define RILTOBCP_COMMAND_READ 0xC0
#define RILTOBCP_COMMAND_WRITE 0x80

/* Byte [2] of every request: the protocol has no sequence numbers. */
#define RILTOBCP_ID 1

/* The UDP port a module's register bus listens on. */
#define RILTOBCP_DEFAULT_PORT 4660

/* Offsets of the header's fields. */
#define RILTOBCP_OFFSET_TYPE 0
#define RILTOBCP_OFFSET_COMMAND 1
#define RILTOBCP_OFFSET_ID 2
#define RILTOBCP_OFFSET_LENGTH 3
#define RILTOBCP_OFFSET_ADDRESS 4

/* The header bytes a module's reply repeats from its request: command, length
 * and address (type and id are fixed, so they tell nothing). A mask for the
 * socket layer's sock_set_reply_match: bit i names header byte i. */
#define RILTOBCP_REPLY_ECHO_MASK                                                                          \
    ((1u << RILTOBCP_OFFSET_COMMAND) | (1u << RILTOBCP_OFFSET_LENGTH) | (1u << RILTOBCP_OFFSET_ADDRESS) | \
     (1u << (RILTOBCP_OFFSET_ADDRESS + 1)) | (1u << (RILTOBCP_OFFSET_ADDRESS + 2)) |                      \
     (1u << (RILTOBCP_OFFSET_ADDRESS + 3)))

#endif /* RILTOBCP_RILTOBCP_PROTOCOL_H */
