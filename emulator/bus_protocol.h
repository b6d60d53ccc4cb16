// What the emulated module does with one request datagram: which datagrams it
// takes as requests, what a write changes, and how a reply is laid out.
//
//   [0] type  [1] command  [2] id  [3] length  [4:8) address, big-endian  [8..) data
//
// A request is taken when it has type 0xFF and command 0xC0 (read `length`
// bytes) or 0x80 (write the `length` data bytes that follow the header).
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

namespace emu {

inline constexpr std::size_t kHeaderBytes = 8;
inline constexpr std::size_t kMaxDataBytes = 255;
inline constexpr std::size_t kMaxPacketBytes = kHeaderBytes + kMaxDataBytes;

inline constexpr uint8_t kRequestType = 0xFF;
inline constexpr uint8_t kReadCommand = 0xC0;
inline constexpr uint8_t kWriteCommand = 0x80;

enum class RequestKind { read, write };

struct Request {
    RequestKind kind;
    uint8_t type;
    uint8_t command;
    uint8_t id;
    uint8_t length;
    uint32_t address;              // host byte order
    std::span<const uint8_t> data; // a write's `length` data bytes (a view into the datagram)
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
