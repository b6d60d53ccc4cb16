// Decoding and encoding of an item's value: bits, sign, fractional bits.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "map_text.h"
#include "regmap/hex_bytes.h"
#include "regmap/number_text.h"
#include "regmap/regmap.h"

namespace regmap {

namespace {

using u128 = unsigned __int128;

// The 64 case is split off because shifting a 64-bit number by 64 is undefined. A width of 12
// gives 0xfff, and a width of 0 gives 0.
uint64_t width_mask(int width) { return width >= 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1; }

// Folds from the most significant byte down, so the bytes 12 34 become 0x1234. Eight bytes are the
// limit: with more, the leading ones would be shifted out of the result.
uint64_t big_endian(std::span<const uint8_t> bytes) {
    uint64_t value = 0;
    for (const uint8_t byte : bytes) value = value << 8 | byte;
    return value;
}

// Fills out from its last byte backwards, and the length of out alone decides how many low bytes
// of value are kept. out may be at most 8 bytes long, since a longer one would shift by 64 or
// more.
void put_big_endian(uint64_t value, std::span<uint8_t> out) {
    for (std::size_t i = 0; i < out.size(); ++i) out[out.size() - 1 - i] = static_cast<uint8_t>(value >> (8 * i));
}

// The exact decimal of magnitude / 2^frac, with a leading '-' when negative.
std::string exact_decimal(bool negative, uint64_t magnitude, int frac) {
    const uint64_t whole = frac >= 64 ? 0 : magnitude >> frac;
    // rest stays below 2^64, so the multiplication by 10 in the loop below fits easily in 128
    // bits, where 64 bits could overflow.
    u128 rest = frac >= 64 ? magnitude : magnitude & width_mask(frac);
    std::string text = (negative && magnitude != 0 ? "-" : "") + std::to_string(whole);
    if (rest != 0) {
        text += '.';
        const u128 one = u128{1} << frac;
        // Long division by 2^frac, one decimal digit a round. It ends after at most frac digits,
        // because each multiplication by 10 takes one factor of 2 out of the denominator. With
        // magnitude 25 and frac 4, whole is 1 and rest 9; the rounds give 5, 6, 2, 5, so the text
        // is 1.5625.
        while (rest != 0) {
            rest *= 10;
            text += static_cast<char>('0' + static_cast<int>(rest / one));
            rest %= one;
        }
    }
    return text;
}

// The value of a raw pattern as sign and magnitude.
void sign_and_magnitude(const Item &item, uint64_t raw, bool &negative, uint64_t &magnitude) {
    // The test for a positive width keeps the shift count from becoming -1.
    negative = item.is_signed && item.width > 0 && (raw >> (item.width - 1) & 1) != 0;
    // Two's complement negation within the item's width. The mask is needed because ~raw also sets
    // the bits above that width: 0xffe in 12 bits gives magnitude 2. The lowest pattern maps to
    // itself, so 0x800 gives 2048.
    magnitude = negative ? ((~raw + 1) & width_mask(item.width)) : raw;
    if (negative && magnitude == 0) magnitude = uint64_t{1} << 63;  // -2^63 of a 64-bit item
}

std::string kind_text(const Item &item) {
    std::string text = text::format("%d-bit %s", item.width, item.is_signed ? "signed" : "unsigned");
    if (item.frac_bits > 0) text += text::format(", %d fractional bit%s", item.frac_bits, text::plural(item.frac_bits));
    return text;
}

// The limits are the raw limits passed through exact_decimal, so they appear in the units a user
// types. A signed 8-bit item with 4 fractional bits has raw limits -128 and 127 and shows
// -8..7.9375.
std::string range_text(const Item &item) {
    const int w = item.width;
    const int f = item.frac_bits;
    if (item.is_signed) {
        const uint64_t low = uint64_t{1} << (w - 1);
        return exact_decimal(true, low, f) + ".." + exact_decimal(false, low - 1, f);
    }
    return exact_decimal(false, 0, f) + ".." + exact_decimal(false, width_mask(w), f);
}

// value is repeated as the caller wrote it, not as rounded or scaled, so the message matches the
// input.
std::string out_of_range(const Item &item, std::string_view value) {
    return "value " + std::string(value) + " out of range " + range_text(item) + " for " + item.name + " (" +
           kind_text(item) + ")";
}

std::string not_a_value(const Item &item, std::string_view value) {
    if (item.is_signed || item.frac_bits > 0)
        return "value " + text::quoted(value) +
               " is not a number (a decimal such as -12.5, or 0x hex for the raw bits)";
    return "value " + text::quoted(value) + " is not a number (decimal, 0x hex or 0-led octal, no sign)";
}

// True when a decimal has a nonzero digit after its point.
bool has_fraction(std::string_view text) {
    const std::size_t point = text.find('.');
    return point != std::string_view::npos && text.find_first_not_of('0', point + 1) != std::string_view::npos;
}

std::string not_whole(const Item &item, std::string_view value) {
    return "value " + text::quoted(value) + " is not a whole number, and " + item.name + " has no fractional bits";
}

// Whether the item is a plain unsigned whole register, which takes text exactly
// as register_value.h has it.
bool is_plain_register(const Item &item) {
    return item.kind != Item::Kind::field && !item.is_signed && item.frac_bits == 0;
}

// The register bytes with the item's raw bits in place.
Encoded place(const Item &item, uint64_t raw, std::span<const uint8_t> current) {
    Encoded encoded;
    const std::size_t size = static_cast<std::size_t>(item.size);
    if (item.kind == Item::Kind::field) {
        if (current.size() != size) {
            encoded.error = text::format("a field needs its register's %d current byte%s, %zu given", item.size,
                                         text::plural(size), current.size());
            return encoded;
        }
        const uint64_t mask = item.field->mask();
        // Read, modify, write: bits outside the mask keep their current value. For a 3-bit field
        // at low_bit 4 with mask 0x70, raw 5 put into a current byte of 0x8f gives 0x8f | 0x50 =
        // 0xdf.
        const uint64_t value = (big_endian(current) & ~mask) | ((raw << item.low_bit) & mask);
        encoded.bytes.resize(size);
        put_big_endian(value, encoded.bytes);
        return encoded;
    }
    const std::size_t elements = item.kind == Item::Kind::array ? item.count : 1;
    encoded.bytes.resize(size * elements);
    // An array gets the same raw value in each element, which is how encode_raw, encode_integer
    // and encode_double fill a whole array from one number.
    for (std::size_t i = 0; i < elements; ++i)
        put_big_endian(raw, std::span<uint8_t>(encoded.bytes).subspan(i * size, size));
    return encoded;
}

// A scaled magnitude (value * 2^frac, rounded) into the item's raw bits, range checked.
Encoded from_scaled(const Item &item, bool negative, u128 magnitude, std::string_view shown,
                    std::span<const uint8_t> current) {
    const int w = item.width;
    // A small negative value can round to zero. Dropping the sign here lets an unsigned item take
    // it as 0 instead of refusing it as negative.
    if (negative && magnitude == 0) negative = false;
    bool fits;
    if (item.is_signed) {
        const u128 low = u128{1} << (w - 1);
        // Two's complement reaches one further below zero than above: 8 bits take -128 but stop at
        // 127. The comparison is made in 128 bits, before the narrowing below, so that a magnitude
        // of 2^64 or more is refused and not cut to its low bits.
        fits = negative ? magnitude <= low : magnitude < low;
    } else {
        fits = !negative && magnitude <= width_mask(w);
    }
    if (!fits) return Encoded{{}, out_of_range(item, shown)};
    const uint64_t bits = static_cast<uint64_t>(magnitude);
    // Negation in unsigned arithmetic, then cut to the width: -3 in 8 bits becomes 0xfd.
    const uint64_t raw = (negative ? ~bits + 1 : bits) & width_mask(w);
    return place(item, raw, current);
}

// round(F * 2^frac), halves up, of the fraction F = 0.DIGITS (0 <= F < 1):
// the result is at most 2^frac. Taken exactly from any number of places:
// floor(F * 2^(frac+1)) decides the rounding, and no multiple of 2^-(frac+1)
// (at most 65 places) lies between F and F cut to kPlaces places, so the
// places after those cannot change it.
u128 rounded_fraction(std::string_view digits, int frac) {
    constexpr std::size_t kPlaces = 66;
    uint8_t place[kPlaces] = {};
    for (std::size_t i = 0; i < digits.size() && i < kPlaces; ++i) place[i] = static_cast<uint8_t>(digits[i] - '0');
    u128 twice = 0;  // floor(F * 2^(frac+1)), one bit a doubling of F
    // place holds one decimal digit an entry, and each pass doubles that number in place. The
    // carry out of the first digit is the next binary digit of F. For .375 with frac 2 the carries
    // are 0, 1, 1, so twice is 3.
    for (int bit = 0; bit <= frac; ++bit) {
        unsigned carry = 0;
        // Runs from the last digit to the first so that carries travel to the left. A doubled
        // digit plus carry is at most 19, so the carry is 0 or 1.
        for (std::size_t i = kPlaces; i-- > 0;) {
            const unsigned doubled = place[i] * 2u + carry;
            place[i] = static_cast<uint8_t>(doubled % 10);
            carry = doubled / 10;
        }
        twice = twice << 1 | carry;
    }
    // Adding one before halving rounds a half up: twice = 3 stands for 1.5 and gives 2. For .999
    // with frac 2, twice is 7 and the result 4, a full unit that parse_decimal adds to the whole
    // part.
    return (twice + 1) >> 1;
}

// A decimal with optional sign and fraction: scaled by 2^frac and rounded to
// the nearest integer, halves away from zero. False when it is no decimal.
bool parse_decimal(std::string_view text, int frac, bool &negative, u128 &magnitude, bool &too_big) {
    negative = false;
    too_big = false;
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    u128 whole = 0;
    std::size_t digits = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
        whole = whole * 10 + static_cast<unsigned>(text[i] - '0');
        // The cap keeps whole * 10 inside 128 bits however many digits follow. Scanning goes on
        // after it, so a long number with stray characters behind it is still reported as no
        // decimal.
        if (whole > (u128{1} << 65)) too_big = true, whole = u128{1} << 65;
    }
    std::string_view fraction;
    if (i < text.size() && text[i] == '.') {
        const std::size_t first = ++i;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
        }
        fraction = text.substr(first, i - first);
    }
    // digits counts both sides of the point, so ".5" and "5." are accepted while "." and a lone
    // sign are not. Anything left unread, such as an exponent or a space, also fails.
    if (digits == 0 || i != text.size()) return false;
    // whole * 2^frac must stay below 2^64 for any item, so larger ones are out of range at once.
    if (frac < 64 && whole >= (u128{1} << (64 - frac))) too_big = true;
    // With 64 fractional bits all the bits lie behind the point, so a nonzero whole part cannot
    // fit.
    if (frac == 64 && whole != 0) too_big = true;
    if (too_big) return true;
    // 12.5 with frac 4 gives 12 * 16 + 8 = 200.
    magnitude = (whole << frac) + rounded_fraction(fraction, frac);
    return true;
}

// Text for a numeric element (or a whole register, or a field).
Encoded encode_one(const Item &item, std::string_view text, std::span<const uint8_t> current) {
    if (!item.is_numeric()) {
        EncodedValue value = encode_register_value(text, item.size);
        if (value.error != ValueError::none) return Encoded{{}, value_problem(value, text, item.size)};
        return Encoded{std::move(value.bytes), {}};
    }
    if (is_plain_register(item)) {
        EncodedValue value = encode_register_value(text, item.size);
        if (value.error != ValueError::none) return Encoded{{}, value_problem(value, text, item.size)};
        return Encoded{std::move(value.bytes), {}};
    }
    // 0x hex and 0-led octal are the raw bits; anything else a decimal value.
    const bool raw_form = text.size() > 1 && text[0] == '0' && text.find('.') == std::string_view::npos;
    if (raw_form) {
        const std::optional<uint64_t> raw = parse_number(text);
        // Text that has the form of a number but gives no 64-bit value is reported as out of
        // range, other text as not a number.
        if (!raw) return Encoded{{}, is_number_text(text) ? out_of_range(item, text) : not_a_value(item, text)};
        // Excess bits are refused rather than masked off: 0x1f for a 4-bit item is an error, not
        // 0xf.
        if (*raw > width_mask(item.width))
            return Encoded{
                {},
                text::format("raw value %s too wide for the %d bits of ", std::string(text).c_str(), item.width) +
                    item.name};
        return place(item, *raw, current);
    }
    bool negative = false;
    bool too_big = false;
    u128 magnitude = 0;
    // Comes before the two checks below, which rely on text being a decimal and on too_big being
    // filled in.
    if (!parse_decimal(text, item.frac_bits, negative, magnitude, too_big)) return Encoded{{}, not_a_value(item, text)};
    // Without fractional bits only whole numbers are values: 2.5 is no gain code.
    if (item.frac_bits == 0 && has_fraction(text)) return Encoded{{}, not_whole(item, text)};
    if (too_big) return Encoded{{}, out_of_range(item, text)};
    return from_scaled(item, negative, magnitude, text, current);
}

// The copy keeps the array's width, sign and fractional bits. The changed kind makes place write a
// single element, and the indexed name makes error messages point at the element.
Item element_of(const Item &array, uint32_t index) {
    Item element = array;
    element.kind = Item::Kind::element;
    element.index = index;
    element.count = 1;
    element.address = array.address + index * array.stride;
    element.name = array.name + "[" + std::to_string(index) + "]";
    return element;
}

}  // namespace

ByteRange Item::bytes() const {
    if (kind == Kind::array && reg != nullptr) return {address, static_cast<uint32_t>(reg->span_bytes())};
    return {address, static_cast<uint32_t>(size)};
}

Decoded decode(const Item &item, std::span<const uint8_t> register_bytes) {
    Decoded decoded;
    if (!item.is_numeric()) {
        decoded.error = item.name + " holds " + std::to_string(item.size) + " bytes, no number";
        return decoded;
    }
    if (item.kind == Item::Kind::array) {
        decoded.error = item.name + " is an array: decode its elements";
        return decoded;
    }
    // The whole register is needed even for a field, since low_bit counts from the end of the full
    // big-endian number.
    if (register_bytes.size() != static_cast<std::size_t>(item.size)) {
        decoded.error = text::format("%zu bytes given for a register of %d", register_bytes.size(), item.size);
        return decoded;
    }
    // For a 3-bit field at low_bit 4, the byte 0xdf shifts to 0xd and masks to 5.
    const uint64_t raw = (big_endian(register_bytes) >> item.low_bit) & width_mask(item.width);
    bool negative = false;
    uint64_t magnitude = 0;
    sign_and_magnitude(item, raw, negative, magnitude);
    decoded.raw = raw;
    // integer is not scaled: an item with 4 fractional bits that reads 12.5 has integer 200. An
    // unsigned 64-bit raw of 2^63 or more turns negative here, while raw and text still show it in
    // full.
    decoded.integer = negative ? static_cast<int64_t>(~magnitude + 1) : static_cast<int64_t>(raw);
    // A double holds 53 significant bits, so value can be rounded for wider items; text is made
    // from the integer magnitude and stays exact.
    decoded.value = std::ldexp(negative ? -static_cast<double>(magnitude) : static_cast<double>(raw), -item.frac_bits);
    decoded.text = exact_decimal(negative, magnitude, item.frac_bits);
    return decoded;
}

std::string format_raw(const Item &item, std::span<const uint8_t> register_bytes) {
    if (!item.is_numeric()) return hex_byte_list(register_bytes);
    const Decoded decoded = decode(item, register_bytes);
    if (!decoded.ok()) return "?";
    // Rounds up to whole hex digits, so a 10-bit item gets 3 and raw 5 prints as 0x005.
    const int digits = (item.width + 3) / 4;
    char text[32];
    std::snprintf(text, sizeof text, "0x%0*llx", digits, static_cast<unsigned long long>(decoded.raw));
    return text;
}

std::string format_decoded(const Item &item, std::span<const uint8_t> register_bytes) {
    if (!item.is_numeric()) return {};
    const Decoded decoded = decode(item, register_bytes);
    return decoded.ok() ? decoded.text : "?";
}

// An unsigned 8-bit item with 4 fractional bits, unit V and raw 200 reads "0xc8 (12.5 V)". When
// decode fails, both parts show "?".
std::string format_value(const Item &item, std::span<const uint8_t> register_bytes) {
    if (!item.is_numeric()) return hex_byte_list(register_bytes);
    std::string text = format_raw(item, register_bytes) + " (" + format_decoded(item, register_bytes);
    if (!item.unit.empty()) text += " " + std::string(item.unit);
    return text + ")";
}

// For an array, each comma-separated part goes through encode_one as an element of its own, and
// the resulting bytes are joined in index order. current is used only when the item is a field.
Encoded encode_text(const Item &item, std::string_view text, std::span<const uint8_t> current) {
    if (item.reg == nullptr) return Encoded{{}, "no item"};
    if (item.kind != Item::Kind::array) return encode_one(item, text, current);
    // One value for all elements, or one per element separated by commas.
    std::vector<std::string_view> values;
    // Runs at least once, so values is never empty. Empty parts are kept: "1,,2" gives three
    // values and a trailing comma adds an empty one, so the count check below sees them.
    for (std::string_view rest = text;;) {
        const auto comma = rest.find(',');
        std::string_view value = rest.substr(0, comma);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        values.push_back(value);
        if (comma == std::string_view::npos) break;
        rest = rest.substr(comma + 1);
    }
    if (values.size() != 1 && values.size() != item.count)
        return Encoded{{},
                       text::format("%zu values for the %u elements of ", values.size(), unsigned{item.count}) +
                           item.name + " (give one for all, or one for each)"};
    Encoded all;
    all.bytes.reserve(static_cast<std::size_t>(item.size) * item.count);
    for (uint32_t i = 0; i < item.count; ++i) {
        const Item element = element_of(item, i);
        // No current bytes are needed, because an element is not a field and is written whole.
        Encoded one = encode_one(element, values.size() == 1 ? values[0] : values[i], {});
        // Returns the failed element's result and drops the bytes gathered so far, so a caller
        // never gets part of an array.
        if (!one.ok()) {
            one.error = element.name + ": " + one.error;
            return one;
        }
        all.bytes.insert(all.bytes.end(), one.bytes.begin(), one.bytes.end());
        if (values.size() == 1) {
            // The same bytes for every element.
            for (uint32_t j = 1; j < item.count; ++j)
                all.bytes.insert(all.bytes.end(), one.bytes.begin(), one.bytes.end());
            break;
        }
    }
    return all;
}

// Takes the bits as they are, without sign or scaling, so a negative number must come as its
// pattern within the width, such as 0xff for -1 in 8 bits.
Encoded encode_raw(const Item &item, uint64_t raw, std::span<const uint8_t> current) {
    if (item.reg == nullptr || !item.is_numeric()) return Encoded{{}, item.name + " holds hex bytes, no number"};
    if (raw > width_mask(item.width))
        return Encoded{{},
                       text::format("raw value 0x%llx too wide for the %d bits of ",
                                    static_cast<unsigned long long>(raw), item.width) +
                           item.name};
    return place(item, raw, current);
}

Encoded encode_integer(const Item &item, int64_t value, std::span<const uint8_t> current) {
    if (item.reg == nullptr || !item.is_numeric()) return Encoded{{}, item.name + " holds hex bytes, no number"};
    const bool negative = value < 0;
    // Negating after the cast to unsigned also works for the lowest int64_t, whose magnitude 2^63
    // has no positive int64_t.
    const uint64_t magnitude = negative ? ~static_cast<uint64_t>(value) + 1 : static_cast<uint64_t>(value);
    if (item.frac_bits >= 64 && magnitude != 0) return Encoded{{}, out_of_range(item, std::to_string(value))};
    // value is in the item's units, so 3 with 4 fractional bits becomes 48. The line above leaves
    // shifts of at most 63 for a nonzero magnitude, which keeps the product below 2^127.
    const u128 scaled = u128{magnitude} << item.frac_bits;
    return from_scaled(item, negative, scaled, std::to_string(value), current);
}

Encoded encode_double(const Item &item, double value, std::span<const uint8_t> current) {
    if (item.reg == nullptr || !item.is_numeric()) return Encoded{{}, item.name + " holds hex bytes, no number"};
    char buffer[64];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value);  // the shortest exact text
    const std::string shown(buffer, written.ptr);
    // Has to come before the rounding and the cast to an integer, which have no meaning for
    // infinity or NaN.
    if (!std::isfinite(value)) return Encoded{{}, "value " + shown + " is not a finite number"};
    if (item.frac_bits == 0 && value != std::trunc(value)) return Encoded{{}, not_whole(item, shown)};
    // Rounds the absolute value, so halves go away from zero as in parse_decimal. 0.3 with 4
    // fractional bits scales to 4.8, is stored as 5 and reads back as 0.3125.
    const long double scaled = std::round(std::ldexp(static_cast<long double>(std::fabs(value)), item.frac_bits));
    // Anything at or above 2^65 is out of range of every item; below, the magnitude is exact.
    if (scaled >= std::ldexp(1.0L, 65)) return Encoded{{}, out_of_range(item, shown)};
    const u128 magnitude = static_cast<u128>(scaled);
    return from_scaled(item, value < 0, magnitude, shown, current);
}

}  // namespace regmap
