/*
 * Recognises unsigned numbers written in decimal, 0x hex or 0-led octal and converts them to 64
 * bits. The spelling is checked first, because strtoull alone would also take signs, leading
 * blanks and trailing text.
 */
#include "regmap/number_text.h"

#include <cerrno>
#include <cstdlib>
#include <string>

namespace regmap {

namespace {

bool all_of(std::string_view text, bool (*digit)(char)) {
    for (const char c : text)
        if (!digit(c)) return false;
    return true;
}

bool is_decimal_digit(char c) { return c >= '0' && c <= '9'; }
bool is_octal_digit(char c) { return c >= '0' && c <= '7'; }
bool is_hex_digit(char c) { return is_decimal_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

bool is_number_text(std::string_view text) {
    if (text.empty()) return false;
    // A bare "0x" is too short for this branch and fails as octal on the 'x'.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        return all_of(text.substr(2), is_hex_digit);
    if (text[0] == '0') return all_of(text.substr(1), is_octal_digit);
    return all_of(text, is_decimal_digit);
}

std::optional<uint64_t> parse_number(std::string_view text) {
    if (!is_number_text(text)) return std::nullopt;
    const std::string terminated(text);
    // strtoull sets errno only on failure, so an old ERANGE must be cleared.
    errno = 0;
    const unsigned long long value = std::strtoull(terminated.c_str(), nullptr, 0);
    if (errno == ERANGE) return std::nullopt;
    return static_cast<uint64_t>(value);
}

}  // namespace regmap
