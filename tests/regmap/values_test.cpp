// Values of map items: encoding text and numbers into register bytes (sign,
// fractional bits, a field's shift and mask, big-endian), decoding them back,
// and how they are shown.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "regmap/regmap.h"

namespace {

using regmap::Encoded;
using regmap::Item;
using regmap::Lookup;
using regmap::MapLoad;
using regmap::RegisterMap;
using Bytes = std::vector<uint8_t>;
using testing::ElementsAreArray;
using testing::HasSubstr;

// The expected ranges and bytes below follow from these lines. temp counts in steps of 1/16 =
// 0.0625, so its 16 signed bits span -2048..2047.9375. The three ctrl fields share one 2-byte
// register and leave some of its bits unassigned, which lets the tests see whether neighbours
// survive. key has 9 bytes, one more than a numeric register can have, so it is handled as hex
// bytes.
const char *const kMap =
    "u16   0x00 2 rw\n"
    "s8    0x02 1 rw signed\n"
    "temp  0x04 2 rw signed frac=4 unit=degC\n"
    "q     0x06 1 rw frac=2\n"
    "u64   0x08 8 rw\n"
    "s64   0x10 8 rw signed\n"
    "ctrl  0x20 2 rw\n"
    "ctrl.gain 7..4\n"
    "ctrl.en   0\n"
    "ctrl.trim 15..12 signed\n"
    "arr   0x40 2 rw count=3\n"
    "key   0x80 9 rw\n";

// Holds the parsed map for the tests derived from it. GoogleTest calls the static set-up and
// tear-down once around each test suite, and every instantiation of Encode or Decode is a suite of
// its own, so the map is parsed again for each. Tests should only read it, because those of one
// suite share it.
class ValueTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        loaded_ = new MapLoad(RegisterMap::parse(kMap, "values.map"));
        ASSERT_EQ(loaded_->error, "");
    }
    static void TearDownTestSuite() {
        delete loaded_;
        // The next suite sets the same static pointer again; clearing it keeps a deleted map from
        // being reachable in between.
        loaded_ = nullptr;
    }
    static Item item(const std::string &name) {
        const Lookup lookup = regmap::look_up(loaded_->map, name);
        // An ASSERT macro returns without a value and so cannot be used in a function that returns
        // an Item. A wrong name is reported here, but the calling test goes on with whatever item
        // the lookup holds.
        EXPECT_EQ(lookup.outcome, Lookup::Outcome::found) << name;
        return lookup.item;
    }
    static MapLoad *loaded_;
};
MapLoad *ValueTest::loaded_ = nullptr;

// An empty error marks a row that should succeed, and then bytes is compared; otherwise bytes is
// unused. The name becomes part of the test's name, so it has to be unique within its
// instantiation and made of letters, digits and underscores.
struct EncodeCase {
    std::string name;
    std::string item;
    std::string text;
    // A field covers only part of its register, so encoding needs the other bits from here. Rows
    // for whole registers, arrays and elements leave it empty.
    Bytes current;      // the register's bytes before, for fields
    Bytes bytes;        // when good
    std::string error;  // a part of the error, when not
    // GoogleTest finds this through the argument's type and prints the name; without it, a
    // parameter is shown as a dump of the struct's raw bytes.
    friend void PrintTo(const EncodeCase &c, std::ostream *out) { *out << c.name; }
};

class Encode : public ValueTest, public testing::WithParamInterface<EncodeCase> {};

TEST_P(Encode, GivesTheRegistersBytesOrNamesTheProblem) {
    const EncodeCase &c = GetParam();
    const Encoded encoded = regmap::encode_text(item(c.item), c.text, c.current);
    if (c.error.empty()) {
        EXPECT_EQ(encoded.error, "");
        EXPECT_THAT(encoded.bytes, ElementsAreArray(c.bytes));
    } else {
        EXPECT_THAT(encoded.error, HasSubstr(c.error));
        // An error comes with no bytes, so a caller has no partly encoded value that it could
        // write.
        EXPECT_TRUE(encoded.bytes.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Registers, Encode,
    testing::Values(
        EncodeCase{"unsigned_hex_big_endian", "u16", "0x0123", {}, {0x01, 0x23}, ""},
        EncodeCase{"unsigned_decimal", "u16", "291", {}, {0x01, 0x23}, ""},
        EncodeCase{"unsigned_too_wide_as_before", "u16", "65536", {}, {}, "value 65536 too wide for 2 bytes"},
        EncodeCase{"unsigned_takes_no_sign_as_before", "u16", "-1", {}, {}, "is not a number"},
        EncodeCase{"signed_minus_one", "s8", "-1", {}, {0xff}, ""},
        EncodeCase{"signed_lowest", "s8", "-128", {}, {0x80}, ""},
        EncodeCase{"signed_highest", "s8", "+127", {}, {0x7f}, ""},
        EncodeCase{"signed_one_above", "s8", "128", {}, {}, "value 128 out of range -128..127 for s8 (8-bit signed)"},
        EncodeCase{"signed_one_below", "s8", "-129", {}, {}, "out of range -128..127"},
        EncodeCase{"signed_hex_is_the_raw_bits", "s8", "0x80", {}, {0x80}, ""},
        EncodeCase{"signed_whole_number_with_a_point", "s8", "-12.0", {}, {0xf4}, ""},
        EncodeCase{"signed_without_fraction_bits_takes_no_fraction",
                   "s8",
                   "-12.5",
                   {},
                   {},
                   "value '-12.5' is not a whole number, and s8 has no fractional bits"},
        EncodeCase{"field_takes_no_fraction", "ctrl.gain", "2.5", {0x00, 0x00}, {}, "is not a whole number"},
        EncodeCase{"signed_hex_too_wide", "s8", "0x100", {}, {}, "raw value 0x100 too wide for the 8 bits of s8"},
        EncodeCase{"fixed_point_negative", "temp", "-12.5", {}, {0xff, 0x38}, ""},
        EncodeCase{"fixed_point_one_step", "temp", "0.0625", {}, {0x00, 0x01}, ""},
        EncodeCase{"fixed_point_half_a_step_rounds_away_from_0", "temp", "0.03125", {}, {0x00, 0x01}, ""},
        EncodeCase{"fixed_point_negative_half_step", "temp", "-0.03125", {}, {0xff, 0xff}, ""},
        EncodeCase{"fixed_point_below_half_a_step", "temp", "0.03", {}, {0x00, 0x00}, ""},
        EncodeCase{"fixed_point_many_places_just_below_half_a_step",
                   "temp",
                   "0.03124" + std::string(80, '9'),
                   {},
                   {0x00, 0x00},
                   ""},
        EncodeCase{"fixed_point_many_places_on_a_step", "temp", "-12.5" + std::string(80, '0'), {}, {0xff, 0x38}, ""},
        EncodeCase{"fixed_point_highest", "temp", "2047.9375", {}, {0x7f, 0xff}, ""},
        EncodeCase{"fixed_point_lowest", "temp", "-2048", {}, {0x80, 0x00}, ""},
        EncodeCase{"fixed_point_one_step_above",
                   "temp",
                   "2048",
                   {},
                   {},
                   "value 2048 out of range -2048..2047.9375 for temp (16-bit signed, 4 fractional bits)"},
        EncodeCase{"fixed_point_rounds_up_past_the_top", "temp", "2047.97", {}, {}, "out of range"},
        EncodeCase{"a_point_without_fraction", "temp", "12.", {}, {0x00, 0xc0}, ""},
        EncodeCase{"exponents_are_not_taken", "temp", "1e3", {}, {}, "is not a number (a decimal such as -12.5"},
        EncodeCase{"a_lone_point", "temp", ".", {}, {}, "is not a number"},
        EncodeCase{"huge_integer_part", "temp", "99999999999999999999999999", {}, {}, "out of range"},
        EncodeCase{"unsigned_fixed_point_top", "q", "63.75", {}, {0xff}, ""},
        EncodeCase{"unsigned_fixed_point_negative", "q", "-0.25", {}, {}, "out of range 0..63.75 for q"},
        EncodeCase{"unsigned_fixed_point_minus_zero", "q", "-0", {}, {0x00}, ""},
        EncodeCase{"unsigned_64_bits", "u64", "18446744073709551615", {}, Bytes(8, 0xff), ""},
        EncodeCase{"signed_64_bits_lowest", "s64", "-9223372036854775808", {}, {0x80, 0, 0, 0, 0, 0, 0, 0}, ""},
        EncodeCase{"signed_64_bits_one_above", "s64", "9223372036854775808", {}, {}, "out of range"},
        EncodeCase{"hex_block", "key", "00 01 02 03 04 05 06 07 08", {}, {0, 1, 2, 3, 4, 5, 6, 7, 8}, ""},
        EncodeCase{"hex_block_short", "key", "0001", {}, {}, "value has 2 hex bytes, the register holds 9"}),
    [](const testing::TestParamInfo<EncodeCase> &info) { return info.param.name; });

// For ctrl.gain, 5 is shifted to 0x0050 and replaces only the bits under mask 0x00f0, so 0x8001
// becomes 0x8051. For ctrl.trim, -8 is 1000 in four bits, so 0x0fff becomes 0x8fff. An array takes
// either one value for all its elements or exactly one for each; two for three elements are
// refused rather than filled up, and an error in one element names its index.
INSTANTIATE_TEST_SUITE_P(
    FieldsAndArrays, Encode,
    testing::Values(EncodeCase{"field_changes_only_its_bits", "ctrl.gain", "5", {0x80, 0x01}, {0x80, 0x51}, ""},
                    EncodeCase{"field_all_ones", "ctrl.gain", "0xf", {0x00, 0x00}, {0x00, 0xf0}, ""},
                    EncodeCase{"field_clears_its_bits_only", "ctrl.en", "0", {0xff, 0xff}, {0xff, 0xfe}, ""},
                    EncodeCase{"field_one_above",
                               "ctrl.gain",
                               "16",
                               {0, 0},
                               {},
                               "value 16 out of range 0..15 for ctrl.gain (4-bit unsigned)"},
                    EncodeCase{"signed_field", "ctrl.trim", "-1", {0x00, 0x00}, {0xf0, 0x00}, ""},
                    EncodeCase{"signed_field_lowest", "ctrl.trim", "-8", {0x0f, 0xff}, {0x8f, 0xff}, ""},
                    EncodeCase{"signed_field_one_above", "ctrl.trim", "8", {0, 0}, {}, "out of range -8..7"},
                    EncodeCase{"field_without_its_register",
                               "ctrl.gain",
                               "1",
                               {},
                               {},
                               "a field needs its register's 2 current bytes, 0 given"},
                    EncodeCase{"array_one_value_for_all", "arr", "7", {}, {0, 7, 0, 7, 0, 7}, ""},
                    EncodeCase{"array_one_value_each", "arr", "1, 2,0x300", {}, {0, 1, 0, 2, 3, 0}, ""},
                    EncodeCase{"array_too_few_values", "arr", "1,2", {}, {}, "2 values for the 3 elements of arr"},
                    EncodeCase{
                        "array_element_out_of_range", "arr", "1,2,70000", {}, {}, "arr[2]: value 70000 too wide"},
                    EncodeCase{"element", "arr[1]", "0x0102", {}, {0x01, 0x02}, ""}),
    [](const testing::TestParamInfo<EncodeCase> &info) { return info.param.name; });

// The expectations follow one value through decoding: raw has the item's bits moved down to bit 0,
// integer is those bits with the sign applied but still in steps, and text and value are scaled by
// the fractional bits. For temp, 0xff38 gives -200 steps, which is -12.5.
struct DecodeCase {
    std::string name;
    std::string item;
    Bytes bytes;
    uint64_t raw;
    // An unsigned 64-bit value above INT64_MAX does not fit here: all ones reads as -1, while raw
    // and text still hold the full value.
    int64_t integer;
    std::string text;
    double value;
    // The hex part shows the raw bits in as many digits as the item's width needs, one for a 4-bit
    // field; the part in brackets has the sign, the scaling and the unit.
    std::string shown;  // format_value
    friend void PrintTo(const DecodeCase &c, std::ostream *out) { *out << c.name; }
};

class Decode : public ValueTest, public testing::WithParamInterface<DecodeCase> {};

TEST_P(Decode, GivesRawIntegerExactDecimalAndDouble) {
    const DecodeCase &c = GetParam();
    const Item it = item(c.item);
    const regmap::Decoded decoded = regmap::decode(it, c.bytes);
    ASSERT_EQ(decoded.error, "");
    EXPECT_EQ(decoded.raw, c.raw);
    EXPECT_EQ(decoded.integer, c.integer);
    EXPECT_EQ(decoded.text, c.text);
    // An exact comparison works because the expected values are either exact in binary or, like
    // 18446744073709551615.0, rounded by the compiler to the nearest double, here 2^64.
    EXPECT_EQ(decoded.value, c.value);
    EXPECT_EQ(regmap::format_value(it, c.bytes), c.shown);
}

// Field rows pass the whole register: 0x8051 shifted down by 4 and masked to four bits gives 5 for
// ctrl.gain, and bit 0 gives 1 for ctrl.en. The sign bit is the top bit of the item, not of the
// register, so 0xf in the 4-bit ctrl.trim is -1.
INSTANTIATE_TEST_SUITE_P(
    Values, Decode,
    testing::Values(
        DecodeCase{"unsigned", "u16", {0x01, 0x23}, 0x123, 291, "291", 291.0, "0x0123 (291)"},
        DecodeCase{"signed_minus_one", "s8", {0xff}, 0xff, -1, "-1", -1.0, "0xff (-1)"},
        DecodeCase{"signed_lowest", "s8", {0x80}, 0x80, -128, "-128", -128.0, "0x80 (-128)"},
        DecodeCase{"fixed_point_with_unit", "temp", {0xff, 0x38}, 0xff38, -200, "-12.5", -12.5, "0xff38 (-12.5 degC)"},
        DecodeCase{"fixed_point_one_step", "temp", {0x00, 0x01}, 1, 1, "0.0625", 0.0625, "0x0001 (0.0625 degC)"},
        DecodeCase{"unsigned_fixed_point", "q", {0xff}, 0xff, 255, "63.75", 63.75, "0xff (63.75)"},
        DecodeCase{"unsigned_64_bits", "u64", Bytes(8, 0xff), UINT64_MAX, -1, "18446744073709551615",
                   18446744073709551615.0, "0xffffffffffffffff (18446744073709551615)"},
        DecodeCase{"signed_64_bits_lowest",
                   "s64",
                   {0x80, 0, 0, 0, 0, 0, 0, 0},
                   uint64_t{1} << 63,
                   std::numeric_limits<int64_t>::min(),
                   "-9223372036854775808",
                   -9223372036854775808.0,
                   "0x8000000000000000 (-9223372036854775808)"},
        DecodeCase{"field_shifted_down", "ctrl.gain", {0x80, 0x51}, 5, 5, "5", 5.0, "0x5 (5)"},
        DecodeCase{"signed_field", "ctrl.trim", {0xf0, 0x00}, 0xf, -1, "-1", -1.0, "0xf (-1)"},
        DecodeCase{"single_bit", "ctrl.en", {0x80, 0x51}, 1, 1, "1", 1.0, "0x1 (1)"}),
    [](const testing::TestParamInfo<DecodeCase> &info) { return info.param.name; });

TEST_F(ValueTest, EveryRawValueOfSignedAndScaledItemsComesBackFromItsText) {
    for (const char *name : {"temp", "ctrl.trim", "q", "s8"}) {
        SCOPED_TRACE(name);
        const Item it = item(name);
        // Works for widths below 64 only, as shifting by 64 is undefined. The widest item in the
        // list is temp with 16 bits, which makes 65536 rounds; a much wider one would make the
        // loop impractical.
        const uint64_t values = uint64_t{1} << it.width;
        for (uint64_t raw = 0; raw < values; ++raw) {
            // ctrl.trim needs current bytes for its register. Starting from zeros here and in the
            // encodings below means that whole registers can be compared, not just the item's
            // bits.
            const Encoded from_raw = regmap::encode_raw(it, raw, Bytes(static_cast<std::size_t>(it.size), 0));
            ASSERT_EQ(from_raw.error, "");
            const regmap::Decoded decoded = regmap::decode(it, from_raw.bytes);
            ASSERT_EQ(decoded.raw, raw);
            const Encoded again = regmap::encode_text(it, decoded.text, Bytes(static_cast<std::size_t>(it.size), 0));
            // ASSERT ends the test at the first mismatch, where EXPECT could report thousands of
            // them.
            ASSERT_EQ(again.error, "") << decoded.text;
            ASSERT_EQ(again.bytes, from_raw.bytes) << decoded.text;
            // The way through a double is lossless too, since these items have at most 16 bits and
            // a double has 53 significant ones.
            ASSERT_EQ(regmap::encode_double(it, decoded.value, Bytes(static_cast<std::size_t>(it.size), 0)).bytes,
                      from_raw.bytes)
                << decoded.text;
        }
    }
}

// Every width a field can have, signed or not, with no, some or all of its bits
// fractional: the text a value is shown as must be taken back as the same bits
// (an exact decimal has as many places as there are fractional bits, up to 64).
struct RoundTripCase {
    std::string name;
    bool is_signed;
    // The share is rounded down by integer division: 50 percent gives 2 fractional bits at width 5
    // and none at width 1.
    int frac_percent;  // fractional bits as a share of the width
    friend void PrintTo(const RoundTripCase &c, std::ostream *out) { *out << c.name; }
};

// Does not use ValueTest and its map, because each width needs a map of its own.
class RoundTrip : public testing::TestWithParam<RoundTripCase> {};

TEST_P(RoundTrip, EveryWidthTakesBackTheTextItShows) {
    const RoundTripCase &c = GetParam();
    for (int width = 1; width <= 64; ++width) {
        const int frac = width * c.frac_percent / 100;
        // Puts one field at the bottom of an 8-byte register, so that width 64 fits as well. Width
        // 5, signed, at 50 percent gives "r.f 4..0 signed frac=2".
        const std::string map = "r 0x00 8 rw\nr.f " + std::to_string(width - 1) + "..0" +
                                (c.is_signed ? " signed" : "") + " frac=" + std::to_string(frac) + "\n";
        const MapLoad loaded = RegisterMap::parse(map, "widths.map");
        ASSERT_EQ(loaded.error, "") << map;
        const Item it = regmap::look_up(loaded.map, "r.f").item;
        // Width 64 is a case of its own because shifting a 64-bit value by 64 is undefined.
        const uint64_t top = width == 64 ? UINT64_MAX : (uint64_t{1} << width) - 1;
        const uint64_t sign = uint64_t{1} << (width - 1);
        // These are the values at the edges: zero, one, all ones, the sign bit alone with its
        // neighbours, and two alternating patterns. For a signed field, sign is the lowest value
        // and sign - 1 the highest.
        for (const uint64_t raw : {uint64_t{0}, uint64_t{1}, top, top - 1, sign, sign - 1, sign + 1,
                                   top & 0x5555555555555555u, top & 0xaaaaaaaaaaaaaaaau}) {
            SCOPED_TRACE(testing::Message() << "width " << width << " frac " << frac << " raw " << raw);
            // The mask matters at width 1, where sign + 1 is 2 and would be refused as too wide;
            // it becomes 0. Some raw values then repeat, which does no harm.
            const Encoded from_raw = regmap::encode_raw(it, raw & top, Bytes(8, 0));
            ASSERT_EQ(from_raw.error, "");
            const regmap::Decoded decoded = regmap::decode(it, from_raw.bytes);
            // Only text makes this trip. A double has 53 significant bits and could not bring back
            // every value of the widest fields.
            const Encoded again = regmap::encode_text(it, decoded.text, Bytes(8, 0));
            ASSERT_EQ(again.error, "") << decoded.text;
            EXPECT_EQ(again.bytes, from_raw.bytes) << decoded.text;
        }
    }
}

// With all bits fractional, a signed field spans -0.5 up to just below 0.5: at width 1 raw 1 is -1
// step of 1/2, so the text has to carry -0.5. At width 64 the smallest step needs 64 decimal
// places.
INSTANTIATE_TEST_SUITE_P(Widths, RoundTrip,
                         testing::Values(RoundTripCase{"unsigned_whole", false, 0},
                                         RoundTripCase{"signed_whole", true, 0},
                                         RoundTripCase{"unsigned_half_fraction", false, 50},
                                         RoundTripCase{"signed_half_fraction", true, 50},
                                         RoundTripCase{"unsigned_all_fraction", false, 100},
                                         RoundTripCase{"signed_all_fraction", true, 100}),
                         [](const testing::TestParamInfo<RoundTripCase> &info) { return info.param.name; });

// Covers the three entries for callers that have a number instead of text. Whole registers and
// arrays can leave out the current bytes; the field ctrl.gain is given its own.
TEST_F(ValueTest, NumbersFromProgramsAreRangeCheckedLikeText) {
    const Item temp = item("temp");
    EXPECT_THAT(regmap::encode_double(temp, -12.5).bytes, ElementsAreArray({0xff, 0x38}));
    EXPECT_THAT(regmap::encode_double(temp, 0.1).bytes, ElementsAreArray({0x00, 0x02}));  // 1.6 steps
    EXPECT_THAT(regmap::encode_double(temp, std::nan("")).error, HasSubstr("is not a finite number"));
    // Far beyond any 64-bit integer, so it has to be refused by range before a conversion to an
    // integer, which would be undefined for such a value.
    EXPECT_THAT(regmap::encode_double(temp, 1e300).error, HasSubstr("out of range -2048..2047.9375"));
    EXPECT_THAT(regmap::encode_double(item("s8"), -12.0).bytes, ElementsAreArray({0xf4}));
    EXPECT_THAT(regmap::encode_double(item("s8"), -12.5).error, HasSubstr("is not a whole number"));
    // encode_integer takes the value in units, not in steps: -2048 is scaled to -32768 steps,
    // 0x8000. Decoded::integer is in steps, so passing it back here would scale a temp value
    // twice; encode_raw is the way back for raw bits.
    EXPECT_THAT(regmap::encode_integer(temp, -2048).bytes, ElementsAreArray({0x80, 0x00}));
    EXPECT_THAT(regmap::encode_integer(temp, 2048).error, HasSubstr("value 2048 out of range"));
    // -1 has to be refused as a signed number; converted to uint64_t first, it would be the
    // largest value that u64 accepts.
    EXPECT_THAT(regmap::encode_integer(item("u64"), -1).error, HasSubstr("out of range 0..18446744073709551615"));
    EXPECT_THAT(regmap::encode_raw(item("ctrl.gain"), 16, Bytes{0, 0}).error,
                HasSubstr("raw value 0x10 too wide for the 4 bits of ctrl.gain"));
    EXPECT_THAT(regmap::encode_raw(item("arr"), 9).bytes, ElementsAreArray({0, 9, 0, 9, 0, 9}));
    EXPECT_THAT(regmap::encode_integer(item("key"), 1).error, HasSubstr("holds hex bytes"));
}

TEST_F(ValueTest, DecodeRefusesWhatIsNoNumberOfOneRegister) {
    EXPECT_THAT(regmap::decode(item("key"), Bytes(9, 0)).error, HasSubstr("no number"));
    // Six bytes are the right length for the whole array, so the refusal is about its being an
    // array and not about the size. A single element such as arr[1] is looked up as an item of its
    // own.
    EXPECT_THAT(regmap::decode(item("arr"), Bytes(6, 0)).error, HasSubstr("is an array"));
    EXPECT_THAT(regmap::decode(item("u16"), Bytes(1, 0)).error, HasSubstr("1 bytes given for a register of 2"));
    // format_value still has a form for the block that decode refuses: plain hex bytes, without a
    // decimal part.
    EXPECT_EQ(regmap::format_value(item("key"), Bytes{0, 1, 2, 3, 4, 5, 6, 7, 0xab}), "00 01 02 03 04 05 06 07 ab");
}

}  // namespace
