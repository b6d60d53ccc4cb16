// Fuzz target: fits_in_bytes with arbitrary text and widths, against a
// reference that reads the number by hand (white space, sign, base prefix,
// digits, 64-bit overflow) instead of through strtoull.
//
// The text is a NUL-terminated copy of exactly its size on the heap. For a
// width above 8 the function is handed a pointer into a page that cannot be
// read, so reading the text at all is caught. errno holds a stray value
// before every call, which must not survive it.
//
// Input: [0] width mode: below 0xF0 the width is [0] modulo 10 (0..9), from
// 0xF0 on it is [1:5) big-endian, any unsigned value; then the text: the rest
// of the input, cut at its first NUL.
#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "byte_reader.h"
#include "fuzz_check.h"
#include "pm_reg.h"

namespace {

using fuzz_support::ByteReader;

struct Expected {
    int result;
    int error;
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return 99;
}

// What the conversion of text in base 0 gives: the value, and whether its
// magnitude ran past 64 bits.
struct Converted {
    uint64_t value;
    bool overflow;
};

Converted convert(const char *text) {
    const char *p = text;
    while (is_space(*p)) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    unsigned base = 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && digit_value(p[2]) < 16) {
        base = 16;
        p += 2;
    } else if (p[0] == '0') {
        base = 8;
    }
    uint64_t magnitude = 0;
    bool overflow = false;
    for (; digit_value(*p) < static_cast<int>(base); ++p) {
        const auto digit = static_cast<uint64_t>(digit_value(*p));
        if (magnitude > (UINT64_MAX - digit) / base) overflow = true;
        magnitude = magnitude * base + digit;
    }
    return {negative ? 0 - magnitude : magnitude, overflow};
}

Expected reference(const char *text, unsigned width) {
    if (width > 8) return {-1, ERANGE};
    const uint64_t width_max = width == 8 ? UINT64_MAX : (uint64_t{1} << (8 * width)) - 1;
    const Converted converted = convert(text);
    if (converted.overflow || converted.value > width_max) return {-1, ERANGE};
    return {0, 0};
}

// A page that faults on any access.
const char *unreadable_text() {
    static void *const page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    FUZZ_CHECK(page != MAP_FAILED);
    return static_cast<const char *>(page);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    ByteReader in(data, size);
    const uint8_t mode = in.u8();
    const unsigned width = mode < 0xF0 ? mode % 10u : in.u32_be();
    const std::vector<uint8_t> rest = in.bytes(size);
    const std::string text(rest.begin(), rest.end());

    const std::size_t length = std::strlen(text.c_str());
    const auto copy = std::make_unique<char[]>(length + 1);
    std::memcpy(copy.get(), text.c_str(), length + 1);

    const Expected expected = reference(copy.get(), width);
    errno = EDOM;
    const int result = fits_in_bytes(width > 8 ? unreadable_text() : copy.get(), width);
    const int error = errno;

    FUZZ_CHECK(result == expected.result);
    FUZZ_CHECK(error == expected.error);
    FUZZ_CHECK(std::strcmp(copy.get(), text.c_str()) == 0);
    return 0;
}
