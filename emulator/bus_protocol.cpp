/*
 * Decodes a request datagram, carries out its write and builds the reply bytes. A Request from
 * parse_request goes to both other functions; encode_reply takes the register contents at the
 * moment of its call, so a write has to be applied first for a later reply to show it.
 */
#include "bus_protocol.h"

namespace emu {

std::optional<Request> parse_request(std::span<const uint8_t> datagram) {
    if (datagram.size() < kHeaderBytes) return std::nullopt;
    Request request{};
    request.type = datagram[0];
    request.command = datagram[1];
    request.id = datagram[2];
    request.length = datagram[3];
    // Each byte is widened before its shift, since a byte of 0x80 or more shifted by 24 would not
    // fit a signed int.
    request.address = (uint32_t{datagram[4]} << 24) | (uint32_t{datagram[5]} << 16) | (uint32_t{datagram[6]} << 8) |
                      uint32_t{datagram[7]};
    if (request.type != kRequestType) return std::nullopt;
    if (request.command == kReadCommand) {
        request.kind = RequestKind::read;
        return request;
    }
    if (request.command == kWriteCommand) {
        const auto data = datagram.subspan(kHeaderBytes);
        // With length 4, three data bytes are refused and a fifth is cut off below.
        if (data.size() < request.length) return std::nullopt;
        request.kind = RequestKind::write;
        request.data = data.first(request.length);
        return request;
    }
    return std::nullopt;
}

void apply_request(const Request &request, RegisterSpace &registers) {
    if (request.kind == RequestKind::write) registers.store(request.address, request.data);
}

std::size_t encode_reply(const Request &request, const RegisterSpace &registers, uint8_t length_field,
                         std::size_t body_bytes, std::span<uint8_t> out) {
    out[0] = request.type;
    out[1] = request.command;
    out[2] = request.id;
    out[3] = length_field;
    out[4] = static_cast<uint8_t>(request.address >> 24);
    out[5] = static_cast<uint8_t>(request.address >> 16);
    out[6] = static_cast<uint8_t>(request.address >> 8);
    out[7] = static_cast<uint8_t>(request.address);
    registers.fetch(request.address, out.subspan(kHeaderBytes, body_bytes));
    return kHeaderBytes + body_bytes;
}

}  // namespace emu
