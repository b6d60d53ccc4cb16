/*
 * Converts register values between text and bytes, most significant byte first. The register size
 * picks the notation: small registers are read and shown as numbers, larger ones as hex bytes. An
 * encoding that fails reports its error and leaves the value's bytes empty.
 */
#include "regmap/register_value.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>

#include "pm_reg.h"
#include "regmap/number_text.h"
#include "riltobcp_protocol.h"

namespace regmap {

static_assert(kMaxRegisterBytes == RILTOBCP_MAX_DATA_BYTES, "a register is at most one transaction");

namespace {

EncodedValue encode_number(std::string_view text, int size) {
    EncodedValue encoded;
    if (!is_number_text(text)) {
        encoded.error = ValueError::not_a_number;
        return encoded;
    }
    const std::string terminated(text);
    if (fits_in_bytes(terminated.c_str(), static_cast<unsigned>(size)) != 0) {
        // errno is read straight after the failing call, before anything else can change it.
        encoded.error = errno == EINVAL ? ValueError::not_a_number : ValueError::too_wide;
        return encoded;
    }
    // fits_in_bytes has passed it, so the value converts without error.
    const uint64_t value = *parse_number(text);
    encoded.bytes.resize(static_cast<std::size_t>(size));
    // Fills from the last byte backwards: 0x1234 in four bytes gives 00 00 12 34.
    for (int i = 0; i < size; ++i)
        encoded.bytes[static_cast<std::size_t>(size - 1 - i)] = static_cast<uint8_t>(value >> (8 * i));
    return encoded;
}

EncodedValue encode_hex(std::string_view text, int size) {
    EncodedValue encoded;
    // The parse result stays in the value even on failure, since value_problem() takes the offset
    // or the byte count from it.
    encoded.hex = parse_hex_bytes(text);
    if (encoded.hex.error != HexError::none)
        encoded.error = ValueError::bad_hex;
    else if (encoded.hex.bytes.size() != static_cast<std::size_t>(size))
        encoded.error = ValueError::wrong_byte_count;
    else
        encoded.bytes = encoded.hex.bytes;
    return encoded;
}

}  // namespace

EncodedValue encode_register_value(std::string_view text, int size) {
    return size <= kMaxNumericRegisterBytes ? encode_number(text, size) : encode_hex(text, size);
}

std::string format_register_value(std::span<const uint8_t> bytes) {
    if (bytes.size() > kMaxNumericRegisterBytes) return hex_byte_list(bytes);
    uint64_t value = 0;
    for (const uint8_t byte : bytes) value = value << 8 | byte;
    char text[64];
    // Two digits a byte keep leading zeros, so the bytes 00 2a show as "0x002a (42)".
    std::snprintf(text, sizeof text, "0x%0*" PRIx64 " (%" PRIu64 ")", static_cast<int>(2 * bytes.size()), value, value);
    return text;
}

}  // namespace regmap
