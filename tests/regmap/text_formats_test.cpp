// The tool's text formats on their own: numbers, hex bytes, register values
// and the hex dump.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "regmap/hex_bytes.h"
#include "regmap/number_text.h"
#include "regmap/register_value.h"

namespace {

using regmap::EncodedValue;
using regmap::HexBytes;
using regmap::HexError;
using regmap::ValueError;
using testing::ElementsAreArray;

// A text can have the shape of a number and still have no value here: 18446744073709551616 is all
// digits but needs 65 bits, so parse_number gives nullopt while is_number_text stays true. That is
// why each row carries two expectations.
struct NumberCase {
    const char *description;
    const char *text;
    std::optional<uint64_t> value;  // nullopt: refused
    bool number_text;               // the shape of a number, whatever its size
};

TEST(NumberText, AcceptsWholeNumbersInTheThreeBasesOnly) {
    // A leading 0 selects base 8, so 010 is 1*8 + 0 = 8, and 08 is refused rather than read as
    // decimal 8. The whole text has to belong to the number; blanks and signs at its ends count as
    // foreign characters.
    const NumberCase cases[] = {
        {"decimal", "291", 291, true},
        {"zero", "0", 0, true},
        {"hex, lower case prefix", "0x123", 0x123, true},
        {"hex, upper case prefix and digits", "0XABCDEF", 0xabcdef, true},
        {"octal after a leading 0", "010", 8, true},
        {"largest 64-bit value", "18446744073709551615", UINT64_MAX, true},
        {"largest 64-bit value in hex", "0xffffffffffffffff", UINT64_MAX, true},
        {"one above 64 bits", "18446744073709551616", std::nullopt, true},
        {"empty", "", std::nullopt, false},
        {"0x without digits", "0x", std::nullopt, false},
        {"8 is no octal digit", "08", std::nullopt, false},
        {"trailing text", "12abc", std::nullopt, false},
        {"minus sign", "-1", std::nullopt, false},
        {"plus sign", "+1", std::nullopt, false},
        {"leading blank", " 1", std::nullopt, false},
        {"trailing blank", "1 ", std::nullopt, false},
        {"hex digit in decimal", "1f", std::nullopt, false},
    };
    for (const NumberCase &c : cases) {
        SCOPED_TRACE(c.description);
        EXPECT_EQ(regmap::parse_number(c.text), c.value);
        EXPECT_EQ(regmap::is_number_text(c.text), c.number_text);
    }
}

// A failed parse is expected to hand back no bytes, so refused rows list an empty vector even
// where a good byte came first, as in "01 0g".
struct HexCase {
    const char *description;
    const char *text;
    std::vector<uint8_t> bytes;
    HexError error;
    // Zero-based index into the text, blanks counted: the g of "01 0g" is at 4. For half_byte it
    // is the digit left without a partner, 2 in "012" and 0 in "0 1".
    std::size_t position;
};

TEST(HexBytesParse, ReadsPairsWithBlanksBetweenBytesOnly) {
    const HexCase cases[] = {
        {"packed", "01020304", {1, 2, 3, 4}, HexError::none, 0},
        {"one blank apart", "01 02 03 04", {1, 2, 3, 4}, HexError::none, 0},
        {"groups, tabs and surrounding blanks", " 0102\t0304 ", {1, 2, 3, 4}, HexError::none, 0},
        {"either case", "aBcD", {0xab, 0xcd}, HexError::none, 0},
        {"empty", "", {}, HexError::empty, 0},
        {"blanks only", "   ", {}, HexError::empty, 0},
        {"odd digit count", "012", {}, HexError::half_byte, 2},
        {"blank inside a byte", "0 1", {}, HexError::half_byte, 0},
        {"bad first digit", "g1", {}, HexError::not_hex_digit, 0},
        {"bad second digit", "01 0g", {}, HexError::not_hex_digit, 4},
        {"0x prefix is not hex bytes", "0x01", {}, HexError::not_hex_digit, 1},
    };
    for (const HexCase &c : cases) {
        SCOPED_TRACE(c.description);
        const HexBytes hex = regmap::parse_hex_bytes(c.text);
        EXPECT_EQ(hex.error, c.error);
        EXPECT_THAT(hex.bytes, ElementsAreArray(c.bytes));
        // The position has a meaning only beside an error; the 0 in good rows is a filler and is
        // not compared.
        if (c.error != HexError::none) {
            EXPECT_EQ(hex.position, c.position);
        }
    }
}

TEST(HexDump, SixteenBytesALineLedByTheirAddressWithAPaddedLastLine) {
    // 20 bytes make one full line of 16 and a last line of 4, which is what brings out the
    // padding.
    std::vector<uint8_t> bytes(20);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(0x3e + i);  // '>' onwards
    bytes[19] = 0x7f;                                                                          // not printable
    // The second address is 0x10 + 16 = 0x20. The short line is padded in the hex column, so its
    // text column starts under the one above; the text itself is not padded, and 0x7f shows as a
    // dot.
    EXPECT_EQ(regmap::hex_dump(0x10, bytes),
              "00000010  3e 3f 40 41 42 43 44 45  46 47 48 49 4a 4b 4c 4d  |>?@ABCDEFGHIJKLM|\n"
              "00000020  4e 4f 50 7f                                       |NOP.|\n");
}

TEST(HexDump, LinesStartWhereTheBlockStartsAndAddressesWrapAt32Bits) {
    // 17 bytes are the fewest that need a second line, whose address is 0xfffffff8 + 0x10 =
    // 0x100000008, cut to 00000008 in 32 bits. The first line keeps the unaligned start instead of
    // going back to fffffff0.
    const std::vector<uint8_t> bytes(17, 0);
    const std::string dump = regmap::hex_dump(0xfffffff8, bytes);
    EXPECT_THAT(dump, testing::StartsWith("fffffff8  00"));
    EXPECT_THAT(dump, testing::HasSubstr("\n00000008  00 "));
    EXPECT_EQ(regmap::hex_dump(0, {}), "");
}

struct ValueCase {
    const char *description;
    const char *text;
    int size;
    std::vector<uint8_t> bytes;
    ValueError error;
};

TEST(RegisterValue, NumbersAreWidthCheckedAndBigEndian) {
    // A value that does not fit is refused, not cut: 65536 in 2 bytes would otherwise become 0.
    // 2^64 has the shape of a number, so it counts as too_wide and not as not_a_number. The -1 row
    // uses 8 bytes because a wrapped -1 would fit there.
    const ValueCase cases[] = {
        {"2 bytes, most significant first", "0x0123", 2, {0x01, 0x23}, ValueError::none},
        {"decimal padded to the size", "291", 4, {0x00, 0x00, 0x01, 0x23}, ValueError::none},
        {"octal", "0377", 1, {0xff}, ValueError::none},
        {"largest value of the width", "65535", 2, {0xff, 0xff}, ValueError::none},
        {"one above the width", "65536", 2, {}, ValueError::too_wide},
        {"8 bytes", "0x0102030405060708", 8, {1, 2, 3, 4, 5, 6, 7, 8}, ValueError::none},
        {"above 64 bits", "0x10000000000000000", 8, {}, ValueError::too_wide},
        {"strtoull would read 0 here", "abc", 2, {}, ValueError::not_a_number},
        {"strtoull would read 12 here", "12abc", 2, {}, ValueError::not_a_number},
        {"strtoull would wrap -1", "-1", 8, {}, ValueError::not_a_number},
        {"empty", "", 1, {}, ValueError::not_a_number},
    };
    for (const ValueCase &c : cases) {
        SCOPED_TRACE(c.description);
        const EncodedValue value = regmap::encode_register_value(c.text, c.size);
        EXPECT_EQ(value.error, c.error);
        EXPECT_THAT(value.bytes, ElementsAreArray(c.bytes));
    }
}

TEST(RegisterValue, RegistersAboveEightBytesTakeExactlyTheirSizeInHexBytes) {
    const std::string sixteen = "00112233445566778899aabbccddeeff";
    const EncodedValue good = regmap::encode_register_value(sixteen, 16);
    EXPECT_EQ(good.error, ValueError::none);
    // This has to stop the test, since front() and back() on an empty vector are undefined.
    ASSERT_EQ(good.bytes.size(), 16u);
    EXPECT_EQ(good.bytes.front(), 0x00);
    EXPECT_EQ(good.bytes.back(), 0xff);

    // Nine bytes is the first size past the numeric forms. Sixteen well-formed bytes fail on their
    // count, while the next two texts are not hex bytes at all: one has an x, the other half a
    // byte.
    EXPECT_EQ(regmap::encode_register_value(sixteen, 9).error, ValueError::wrong_byte_count);
    EXPECT_EQ(regmap::encode_register_value("0x01", 9).error, ValueError::bad_hex);
    // A number is no value for a large register, even one that would fit.
    EXPECT_EQ(regmap::encode_register_value("1", 9).error, ValueError::bad_hex);
}

TEST(RegisterValue, ShowsHexOfTheRegistersWidthAndDecimalOrHexBytes) {
    const std::vector<uint8_t> two = {0x01, 0x23};
    const std::vector<uint8_t> eight(8, 0xff);
    const std::vector<uint8_t> nine = {0, 1, 2, 3, 4, 5, 6, 7, 0xab};
    EXPECT_EQ(regmap::format_register_value(two), "0x0123 (291)");
    // The hex part has two digits for each byte, leading zeros included, so its length shows the
    // register's size.
    EXPECT_EQ(regmap::format_register_value(std::vector<uint8_t>{0}), "0x00 (0)");
    EXPECT_EQ(regmap::format_register_value(eight), "0xffffffffffffffff (18446744073709551615)");
    EXPECT_EQ(regmap::format_register_value(nine), "00 01 02 03 04 05 06 07 ab");
}

}  // namespace
