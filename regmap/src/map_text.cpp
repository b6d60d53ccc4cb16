/*
 * Builds the messages that say why a map, a hex string or a register value was refused. Small
 * helpers quote, escape and pick plural endings, and the message builders join their results,
 * often through a printf-like formatter. Map reasons are fragments that may hold raw input; they
 * become printable when a path or line number is put in front. The hex and value messages are not
 * escaped here and still carry the input's own bytes.
 */
#include "map_text.h"

#include <cstdarg>
#include <cstdio>

#include "regmap/hex_bytes.h"
#include "regmap/register_value.h"

namespace regmap::text {

std::string format(const char *pattern, ...) {
    va_list arguments;
    va_start(arguments, pattern);
    va_list again;
    // The measuring pass uses up `arguments`, so the writing pass below needs its own copy.
    va_copy(again, arguments);
    const int size = std::vsnprintf(nullptr, 0, pattern, arguments);
    va_end(arguments);
    // vsnprintf returns a negative size on failure, which gives an empty string here.
    std::string text(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    // The extra byte is for the closing NUL, which lands on the string's own terminator.
    std::vsnprintf(text.data(), text.size() + 1, pattern, again);
    va_end(again);
    return text;
}

std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

// Zero takes the ending too: "0 bytes", "1 byte", "2 bytes".
const char *plural(std::size_t count) { return count == 1 ? "" : "s"; }

std::string escaped(std::string_view text) {
    std::string shown;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7f)
            shown += c;
        else
            shown += format("\\x%02x", unsigned{byte});
    }
    return shown;
}

std::string printable(std::string_view text) {
    std::string shown;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The lead byte gives the length of the sequence; 0 marks a byte that cannot start one,
        // such as a stray continuation byte (0x80..0xbf).
        const std::size_t length = lead < 0x80             ? 1
                                   : (lead & 0xe0) == 0xc0 ? 2
                                   : (lead & 0xf0) == 0xe0 ? 3
                                   : (lead & 0xf8) == 0xf0 ? 4
                                                           : 0;
        bool good = length != 0 && i + length <= text.size();
        // The mask drops the length bits of a multi-byte lead: for 0xc3 0xa9 it is 0x1f, which
        // leaves 3, and the loop makes 3 << 6 | 0x29 = 0xe9.
        uint32_t code = length == 1 ? lead : lead & (0x7f >> length);
        for (std::size_t k = 1; good && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            good = (next & 0xc0) == 0x80;
            code = code << 6 | (next & 0x3f);
        }
        // The smallest code that needs each length, indexed by length. Longer spellings are
        // refused: 0xc0 0xaf decodes to 0x2f, below 0x80, so both bytes end up escaped.
        const uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        good = good && code >= smallest[length] && code <= 0x10ffff && !(code >= 0xd800 && code <= 0xdfff) &&
               code >= 0x20 && !(code >= 0x7f && code <= 0x9f);
        if (good) {
            shown.append(text.substr(i, length));
            i += length;
        } else {
            // Only the lead byte is given up and decoding starts afresh at the next one, so 0xe2
            // followed by 'A' keeps its letter.
            shown += format("\\x%02x", unsigned{lead});
            ++i;
        }
    }
    return shown;
}

// Every reason leaves through these three, which show the words of the file
// (and the path) with control bytes and what is not UTF-8 escaped, so that a
// reason is one printable line for terminals, logs and JSON.
std::string map_unreadable(std::string_view path, std::string_view reason) {
    return printable(std::string(path) + ": cannot read the register map: " + std::string(reason));
}

std::string map_file_problem(std::string_view path, std::string_view reason) {
    return printable(std::string(path) + ": " + std::string(reason));
}

std::string map_line_problem(std::string_view file, int line, std::string_view reason) {
    // A string_view need not end in NUL, so its length is passed as the precision.
    return printable(format("%.*s:%d: ", static_cast<int>(file.size()), file.data(), line) + std::string(reason));
}

std::string map_field_count(std::size_t found) {
    return format("expected \"name address size access [= value]\", found %zu field%s", found, plural(found));
}

std::string map_bad_address(std::string_view text) {
    return "address " + quoted(text) + " is not a number in 0..0xffffffff";
}

std::string map_size_not_a_number(std::string_view text) { return "size " + quoted(text) + " is not a number"; }

std::string map_size_out_of_range(std::string_view text) {
    return "size " + std::string(text) + format(" out of range 1..%d", kMaxRegisterBytes);
}

std::string map_bad_access(std::string_view text) { return "access " + quoted(text) + " is not r, w or rw"; }

std::string map_register_past_end(uint32_t address, int size) {
    return format("%d bytes at 0x%08x run past address 0xffffffff", size, unsigned{address});
}

std::string map_duplicate_name(std::string_view name, int first_line) {
    return format("register %s already defined on line %d", quoted(name).c_str(), first_line);
}

std::string map_value_missing() { return "'=' without an initial value"; }

std::string map_bad_initial_value(std::string_view reason) { return "initial value: " + std::string(reason); }

std::string map_control_byte_in_name(std::string_view name, std::size_t position) {
    // `position` counts from 0 and must lie inside the name, while the message counts from 1. The
    // escapes are plain ASCII, so a later printable() leaves them as they are.
    return format("name %s has a control byte (0x%02x) at character %zu", quoted(escaped(name)).c_str(),
                  unsigned{static_cast<unsigned char>(name[position])}, position + 1);
}

}  // namespace regmap::text

namespace regmap {

std::string hex_problem(const HexBytes &hex, std::string_view text) {
    using text::format;
    using text::quoted;
    // Offsets count from 0, characters in the message from 1.
    const std::string where = format(" at character %zu", hex.position + 1);
    switch (hex.error) {
    case HexError::none: break;
    case HexError::empty: return "bad hex " + quoted(text) + ": no bytes";
    case HexError::not_hex_digit:
        // `text` must be the string that was parsed, since the offset points into it: "0g" fails
        // at offset 1 and is reported as 'g' at character 2.
        return "bad hex " + quoted(text) + ": " + quoted(text.substr(hex.position, 1)) + where + " is not a hex digit";
    case HexError::half_byte: return "bad hex " + quoted(text) + ": half a byte" + where + " (two digits a byte)";
    }
    return "bad hex " + quoted(text);
}

std::string value_problem(const EncodedValue &value, std::string_view text, int size) {
    using text::format;
    using text::plural;
    using text::quoted;
    switch (value.error) {
    // No error has no words of its own here and falls through to the general text at the end.
    case ValueError::none: break;
    case ValueError::not_a_number:
        return "value " + quoted(text) + " is not a number (decimal, 0x hex or 0-led octal, no sign)";
    case ValueError::too_wide:
        return format("value %s too wide for %d byte%s", std::string(text).c_str(), size,
                      plural(static_cast<std::size_t>(size)));
    // The hex parser's result travels inside the value, so its error and offset are still at hand.
    case ValueError::bad_hex: return hex_problem(value.hex, text);
    case ValueError::wrong_byte_count:
        return format("value has %zu hex byte%s, the register holds %d", value.hex.bytes.size(),
                      plural(value.hex.bytes.size()), size);
    }
    return "bad value " + quoted(text);
}

}  // namespace regmap
