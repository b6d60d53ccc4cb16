/*
 * Converts between raw bytes and hex text. Parsing walks the text once and stops at the first
 * problem, handing back its kind and offset with no bytes, so the error has to be looked at before
 * the bytes. In the other direction, bytes become either an addressed dump for reading by eye or a
 * plain list on one line, which the parser accepts again unless it is empty.
 */
#include "regmap/hex_bytes.h"

#include <cstdio>

namespace regmap {

namespace {

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

constexpr std::size_t kBytesPerLine = 16;

}  // namespace

HexBytes parse_hex_bytes(std::string_view text) {
    HexBytes result;
    std::size_t i = 0;
    while (i < text.size()) {
        if (is_blank(text[i])) {
            ++i;
            continue;
        }
        const int high = hex_digit_value(text[i]);
        if (high < 0) return {{}, HexError::not_hex_digit, i};
        // The two digits of a byte must touch, while blanks between bytes are optional: "0102" and
        // "01 02" give the same bytes, but "1 2" is half a byte at offset 0.
        if (i + 1 == text.size() || is_blank(text[i + 1])) return {{}, HexError::half_byte, i};
        const int low = hex_digit_value(text[i + 1]);
        if (low < 0) return {{}, HexError::not_hex_digit, i + 1};
        result.bytes.push_back(static_cast<uint8_t>(high << 4 | low));
        i += 2;
    }
    if (result.bytes.empty()) return {{}, HexError::empty, 0};
    return result;
}

std::string hex_dump(uint32_t first_address, std::span<const uint8_t> bytes) {
    std::string dump;
    for (std::size_t line_start = 0; line_start < bytes.size(); line_start += kBytesPerLine) {
        char field[16];
        // The cast keeps 32 bits, so a dump that passes 0xffffffff goes on from address 0.
        std::snprintf(field, sizeof field, "%08x ", static_cast<unsigned>(first_address + line_start));
        dump += field;
        std::string printable;
        for (std::size_t column = 0; column < kBytesPerLine; ++column) {
            if (column % 8 == 0) dump += ' ';
            const std::size_t index = line_start + column;
            if (index < bytes.size()) {
                std::snprintf(field, sizeof field, "%02x ", unsigned{bytes[index]});
                dump += field;
                const uint8_t byte = bytes[index];
                printable += byte >= 0x20 && byte < 0x7f ? static_cast<char>(byte) : '.';
            } else {
                // Three blanks take the place of a missing byte, so the text column of a short
                // last line stays aligned.
                dump += "   ";
            }
        }
        dump += " |" + printable + "|\n";
    }
    return dump;
}

std::string hex_byte_list(std::span<const uint8_t> bytes) {
    std::string list;
    for (const uint8_t byte : bytes) {
        char field[4];
        std::snprintf(field, sizeof field, "%02x", unsigned{byte});
        if (!list.empty()) list += ' ';
        list += field;
    }
    return list;
}

}  // namespace regmap
