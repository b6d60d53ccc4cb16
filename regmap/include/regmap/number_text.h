// Numbers as people type them on the tool's command line and in register map
// files: decimal (291), hexadecimal after 0x or 0X (0x123), or octal after a
// leading 0 (0443) -- the bases of strtoull in base 0. Unlike strtoull, the
// whole text must be the number: no blanks, no sign, nothing after the
// digits, at least one digit (so "12abc", "-1", "0x" and "" are not numbers,
// and neither is "08", which is not octal).
#ifndef REGMAP_NUMBER_TEXT_H
#define REGMAP_NUMBER_TEXT_H

#include <cstdint>
#include <optional>
#include <string_view>

namespace regmap {

// Whether the text is a number in the sense above, whatever its size.
bool is_number_text(std::string_view text);

// The number's value, or nullopt when the text is not a number or its value
// does not fit in 64 bits.
std::optional<uint64_t> parse_number(std::string_view text);

}  // namespace regmap

#endif
