// Bytes written as hexadecimal text, and the hex dump the tool shows.
//
// Input: two hex digits per byte, in either case, with blanks allowed between
// bytes but not inside one: "01020304", "01 02 03 04" and "0102 0304" are the
// same four bytes; "1 2", "0g" and "012" are not hex bytes.
#ifndef REGMAP_HEX_BYTES_H
#define REGMAP_HEX_BYTES_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace regmap {

enum class HexError {
    none,
    empty,          // no byte at all
    not_hex_digit,  // the character at `position` is neither a hex digit nor a blank
    half_byte,      // the byte starting at `position` has one digit only
};

struct HexBytes {
    std::vector<uint8_t> bytes;  // the bytes read, when error is none
    HexError error = HexError::none;
    std::size_t position = 0;  // 0-based index into the text of the fault
};

HexBytes parse_hex_bytes(std::string_view text);

// Why the text is not hex bytes, naming the character:
// "bad hex '01 0g': 'g' at character 5 is not a hex digit".
std::string hex_problem(const HexBytes &hex, std::string_view text);

// 16 bytes a line, each line led by the address of its first byte, then the
// bytes in two groups of eight and the printable ones between bars:
//   "00000010  01 02 03 04 05 06 07 08  09 0a 0b 0c 0d 0e 0f 10  |................|\n"
// The last line is padded so its bar column lines up. Addresses wrap like
// 32-bit bus addresses. No output for no bytes.
std::string hex_dump(uint32_t first_address, std::span<const uint8_t> bytes);

// The bytes as "01 02 0a", lower case, one blank apart.
std::string hex_byte_list(std::span<const uint8_t> bytes);

}  // namespace regmap

#endif
