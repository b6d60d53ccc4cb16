// A register's value as text, and as the bytes that go on the bus.
//
// Byte order: big-endian, the usual register convention: the value 0x0123 of
// a 2-byte register at address A is 0x01 at A and 0x23 at A+1.
//
// Registers of 1 to 8 bytes take a number (number_text.h: decimal, 0x hex or
// 0-led octal), which must fit the register's size as fits_in_bytes judges
// it. Larger registers (up to 255 bytes) take exactly their size in hex bytes
// (hex_bytes.h), first byte first.
#ifndef REGMAP_REGISTER_VALUE_H
#define REGMAP_REGISTER_VALUE_H

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hex_bytes.h"

namespace regmap {

inline constexpr int kMaxNumericRegisterBytes = 8;
// One transaction's worth: RILTOBCP_MAX_DATA_BYTES (riltobcp_protocol.h; the
// sources check that the two agree, so this header needs no other include).
inline constexpr int kMaxRegisterBytes = 255;

enum class ValueError {
    none,
    not_a_number,      // a numeric register's value is not a number
    too_wide,          // the number needs more bytes than the register has
    bad_hex,           // a large register's value is not hex bytes; see `hex`
    wrong_byte_count,  // a large register's value has another number of bytes
};

struct EncodedValue {
    std::vector<uint8_t> bytes;  // `size` bytes, when error is none
    ValueError error = ValueError::none;
    HexBytes hex;  // the hex reading, for large registers
};

// Encodes text for a register of `size` bytes (1..kMaxRegisterBytes).
EncodedValue encode_register_value(std::string_view text, int size);

// Why the text is no value for a register of `size` bytes, e.g.
// "value 70000 too wide for 2 bytes".
std::string value_problem(const EncodedValue &value, std::string_view text, int size);

// Shows a register's bytes: "0x0123 (291)" for 1 to 8 bytes (two hex digits
// per byte, then the decimal value), the hex byte list for larger ones.
std::string format_register_value(std::span<const uint8_t> bytes);

}  // namespace regmap

#endif
