// Packet codec: header records to and from the 8-byte wire header.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "riltobcp.h"
#include "riltobcp_protocol.h"
#include "trace.h"

namespace {

// Payload data starts at this offset in a packet.
constexpr int kHeaderBytes = RILTOBCP_HEADER_BYTES;

// The address travels in network byte order, so 0x1234 is sent as 00 00 12 34. The other four
// fields are single bytes and need no conversion.
void write_header(uint8_t *packet, const bcp_header *header) {
    const uint32_t address_be = htonl(header->address);
    packet[RILTOBCP_OFFSET_TYPE] = header->type;
    packet[RILTOBCP_OFFSET_COMMAND] = header->command;
    packet[RILTOBCP_OFFSET_ID] = header->id;
    packet[RILTOBCP_OFFSET_LENGTH] = header->length;
    std::memcpy(packet + RILTOBCP_OFFSET_ADDRESS, &address_be, sizeof address_be);
}

void read_header(const uint8_t *packet, bcp_header *header) {
    uint32_t address_be;
    header->type = packet[RILTOBCP_OFFSET_TYPE];
    header->command = packet[RILTOBCP_OFFSET_COMMAND];
    header->id = packet[RILTOBCP_OFFSET_ID];
    header->length = packet[RILTOBCP_OFFSET_LENGTH];
    // memcpy is used because the address may lie at an unaligned place in the caller's packet.
    std::memcpy(&address_be, packet + RILTOBCP_OFFSET_ADDRESS, sizeof address_be);
    header->address = ntohl(address_be);
}

}  // namespace

extern "C" {

// The address is kept in host order; write_header converts it when the packet is built.
RILTOBCP_API void riltobcp_set_header(bcp_header *bcp_header, uint8_t type, uint8_t command, uint8_t id, uint8_t length,
                                      uint32_t address) {
    bcp_header->type = type;
    bcp_header->command = command;
    bcp_header->id = id;
    bcp_header->length = length;
    bcp_header->address = address;
}

RILTOBCP_API void riltobcp_extract_header(bcp_header *bcp_header, uint8_t *type, uint8_t *command, uint8_t *id,
                                          uint8_t *length, uint32_t *address) {
    *type = bcp_header->type;
    *command = bcp_header->command;
    *id = bcp_header->id;
    *length = bcp_header->length;
    *address = bcp_header->address;
}

RILTOBCP_API void riltobcp_udp_pack_h(uint8_t *packet, bcp_header *send_header) { write_header(packet, send_header); }

// packet must have room for the header plus length bytes, up to 255 of data.
RILTOBCP_API void riltobcp_udp_pack(uint8_t *packet, bcp_header *send_header, uint8_t *buffer) {
    write_header(packet, send_header);
    // With length 0, buffer is not touched.
    if (send_header->length > 0) std::memcpy(packet + kHeaderBytes, buffer, send_header->length);
}

RILTOBCP_API void riltobcp_udp_unpack_h(uint8_t *packet, bcp_header *recv_header) { read_header(packet, recv_header); }

RILTOBCP_API void riltobcp_udp_unpack(uint8_t *packet, bcp_header *recv_header, uint8_t *buffer) {
    riltobcp_internal::unpack_bounded(packet, recv_header, buffer, RILTOBCP_MAX_DATA_BYTES);
}

}  // extern "C"

namespace riltobcp_internal {

// packet must hold the header and the bytes to be copied, and buffer must have room for the
// smaller of the header's length and max_copy.
void unpack_bounded(const uint8_t *packet, bcp_header *recv_header, uint8_t *buffer, int max_copy) {
    read_header(packet, recv_header);
    int copy = recv_header->length;
    // Only the copy is shortened. With length 200 and max_copy 64, buffer gets 64 bytes while
    // recv_header still says 200, so a caller with a small buffer must compare the two.
    if (copy > max_copy) copy = max_copy;
    if (copy > 0) std::memcpy(buffer, packet + kHeaderBytes, static_cast<size_t>(copy));
    if (tracing()) {
        std::printf("riltobcp_udp_unpack: length=%d  offsetAddress=%x\n", recv_header->length, recv_header->address);
    }
}

}  // namespace riltobcp_internal
