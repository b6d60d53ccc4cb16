// What the emulated module does with one request datagram: which datagrams it
// takes as requests, what a write changes, and how a reply is laid out.
//
//   [0] type  [1] command  [2] id  [3] length  [4:8) address, big-endian  [8..) data
//
// A request is taken when it has type RILTOBCP_TYPE and command
// RILTOBCP_COMMAND_READ (read `length` bytes) or RILTOBCP_COMMAND_WRITE
// (write the `length` data bytes that follow the header).
// Anything else is not a request and gets no answer: a datagram shorter than
// 8 bytes, another type or command, a write with fewer data bytes than its
// length field. Bytes beyond the header of a read, or beyond `length` data
// bytes of a write, are ignored.
#ifndef EMULATOR_BUS_PROTOCOL_H
#define EMULATOR_BUS_PROTOCOL_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "register_space.h"
#include "riltobcp_protocol.h"

namespace emu {

inline constexpr std::size_t kHeaderBytes = RILTOBCP_HEADER_BYTES;
inline constexpr std::size_t kMaxDataBytes = RILTOBCP_MAX_DATA_BYTES;
inline constexpr std::size_t kMaxPacketBytes = RILTOBCP_MAX_PACKET_BYTES;

inline constexpr uint8_t kRequestType = RILTOBCP_TYPE;
inline constexpr uint8_t kReadCommand = RILTOBCP_COMMAND_READ;
inline constexpr uint8_t kWriteCommand = RILTOBCP_COMMAND_WRITE;

enum class RequestKind { read, write };

struct Request {
    RequestKind kind;
    uint8_t type;
    uint8_t command;
    uint8_t id;
    uint8_t length;
    uint32_t address;               // host byte order
    std::span<const uint8_t> data;  // a write's `length` data bytes (a view into the datagram)
};

// The request the datagram carries, or nothing when it is not one (see above).
std::optional<Request> parse_request(std::span<const uint8_t> datagram);

// Stores a write request's data bytes; does nothing for a read.
void apply_request(const Request &request, RegisterSpace &registers);

// Writes a reply into out and returns its size, 8 + body_bytes (out must hold
// that many): the request's type, command, id and address echoed, the given
// length field, then body_bytes register contents from the request's address.
// A faithful read reply has length_field = body_bytes = the request's length;
// a faithful write reply the request's length and no body.
std::size_t encode_reply(const Request &request, const RegisterSpace &registers, uint8_t length_field,
                         std::size_t body_bytes, std::span<uint8_t> out);

// The body a faithful reply carries: `length` bytes for a read, none for a write.
inline std::size_t faithful_body_bytes(const Request &request) {
    return request.kind == RequestKind::read ? request.length : 0;
}

}  // namespace emu

#endif
