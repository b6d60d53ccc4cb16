// Register map files: what parses, how each bad line is reported, the
// register_info table built from them, and how names select registers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pm_reg.h"
#include "regmap/regmap.h"

namespace {

using regmap::Access;
using regmap::Lookup;
using regmap::MapLoad;
using regmap::RegisterMap;
using testing::ElementsAre;

// Feeds register map text to RegisterMap::parse, or a file to RegisterMap::load, and checks what
// comes back: the entries, the C table built from them, the initial bytes and the error text.
// Either call returns a MapLoad, whose error is an empty string when the map is good. The lookup
// tests go one step further and resolve typed names against a parsed map. Where many inputs share
// one check, a table holds the input and the expected result, and a parameterised body or a loop
// runs it.
TEST(RegisterMapParse, BuildsTheTableInFileOrderClosedByANullName) {
    const char *text =
        "# module registers\n"
        "\n"
        "threshold 0x0010 2 rw      # inline comment\n"
        "  status\t32\t4\tr = 0x00000001\r\n"
        "key 0x100 16 w = 00112233445566778899aabbccddeeff\n"
        "last 0xffffffff 1 rw";  // no line feed at the end
    // The text mixes a comment, a blank line, leading spaces, tabs, a CR LF ending and a last line
    // without a line feed. Four register lines must still give four entries.
    MapLoad loaded = RegisterMap::parse(text, "regs.map");
    ASSERT_EQ(loaded.error, "");
    RegisterMap &map = loaded.map;
    ASSERT_EQ(map.entries().size(), 4u);

    // The table has no separate count: whoever walks it stops at the null name, so four registers
    // take five records.
    const register_info *table = map.table();
    EXPECT_STREQ(table[0].name, "threshold");
    EXPECT_EQ(table[0].address, 0x10);
    EXPECT_EQ(table[0].length, 2);
    EXPECT_EQ(table[0].can_write, 1);
    EXPECT_STREQ(table[1].name, "status");
    EXPECT_EQ(table[1].address, 32);
    EXPECT_EQ(table[1].can_write, 0);
    EXPECT_STREQ(table[2].name, "key");
    EXPECT_EQ(table[2].length, 16);
    EXPECT_EQ(table[3].address, -1);  // 0xffffffff as the record's int
    EXPECT_EQ(table[4].name, nullptr);

    EXPECT_EQ(map.entries()[0].line, 3);
    EXPECT_EQ(map.entries()[1].line, 4);
    EXPECT_FALSE(map.entries()[0].has_initial_value);
    EXPECT_TRUE(map.entries()[1].has_initial_value);
    // Initial values are kept most significant byte first, whatever the host's own byte order.
    EXPECT_THAT(map.entries()[1].initial_value, ElementsAre(0, 0, 0, 1));
    // In the C table w and rw registers both show can_write 1; access is where the two can be told
    // apart.
    EXPECT_EQ(map.entries()[2].access, Access::write);
    EXPECT_EQ(map.entries()[2].initial_value.size(), 16u);
    // Compares addresses, not contents: a table record must lead back to the very entry it was
    // made from.
    EXPECT_EQ(&map.entry_of(&table[2]), &map.entries()[2]);
}

// The table holds bare char pointers. A std::string as short as these names commonly keeps its
// characters inside the object itself, so a pointer into one would go stale if the string object
// were relocated. After the move the names must still be readable through the new map.
TEST(RegisterMapParse, TheTableSurvivesMovingTheMap) {
    MapLoad loaded = RegisterMap::parse("a 1 1 rw\nb 2 1 rw\n", "m");
    RegisterMap moved = std::move(loaded.map);
    EXPECT_STREQ(moved.table()[0].name, "a");
    EXPECT_STREQ(moved.table()[1].name, "b");
    EXPECT_EQ(moved.table()[2].name, nullptr);
}

TEST(RegisterMapParse, AnEmptyMapIsJustTheClosingEntry) {
    MapLoad loaded = RegisterMap::parse("# nothing yet\n\n", "m");
    EXPECT_EQ(loaded.error, "");
    // Someone walking this table meets the null name at once, so an empty map needs no special
    // case.
    EXPECT_EQ(loaded.map.table()[0].name, nullptr);
}

// Fields marked overlap are not limited in number: a map of a quarter of the
// largest file size in such fields must load (checking each new field against
// every earlier one took minutes at this size), and a field without overlap
// is still checked against all the others.
TEST(RegisterMapParse, ManyOverlappingFieldsOfOneRegisterLoad) {
    // One 8-byte register gives the fields 64 bits to share; the r.fN fields all sit on bit 0.
    std::string text = "r 0 8 rw\n";
    int fields = 0;
    while (text.size() < regmap::kMaxMapFileBytes / 4) text += "r.f" + std::to_string(fields++) + " 0 overlap\n";
    // r.wide covers bit 0 as well and carries no overlap mark, yet it must load: the mark on the
    // other field of a pair is enough.
    const MapLoad loaded = RegisterMap::parse(text + "r.wide 63..0\n", "m");
    EXPECT_EQ(loaded.error, "");
    EXPECT_EQ(loaded.map.fields().size(), static_cast<std::size_t>(fields) + 1);
    const MapLoad sharing = RegisterMap::parse(text + "r.plain 7..0\nr.low 0\n", "m");
    EXPECT_EQ(sharing.error, "m:" + std::to_string(fields + 3) + ": field 'r.low' shares bits with 'r.plain' (line " +
                                 std::to_string(fields + 2) + "); add overlap if that is intended");
}

struct BadMapCase {
    std::string name;
    std::string text;
    std::string error;
    // Prints the case name alone, so a failure report does not dump the text with its control
    // bytes.
    friend void PrintTo(const BadMapCase &c, std::ostream *out) { *out << c.name; }
};

// Three suites share this fixture: plain register lines, names, and lines with keys, fields or
// arrays. Their case names may repeat between suites, but not within one.
class RegisterMapBadLine : public testing::TestWithParam<BadMapCase> {};

TEST_P(RegisterMapBadLine, IsReportedWithFileLineAndReason) {
    const MapLoad loaded = RegisterMap::parse(GetParam().text, "regs.map");
    EXPECT_EQ(loaded.error, GetParam().error);
    EXPECT_TRUE(loaded.map.registers().empty());
}

// Lines of the first format: four words and an optional value.
INSTANTIATE_TEST_SUITE_P(
    RegisterLines, RegisterMapBadLine,
    testing::Values(
        BadMapCase{"size_above_a_transaction", "ok 0 1 rw\n\n# c\n\n\n\nbig 0x10 300 rw\n",
                   "regs.map:7: size 300 out of range 1..255"},
        BadMapCase{"size_0", "zero 0x10 0 rw\n", "regs.map:1: size 0 out of range 1..255"},
        BadMapCase{"size_not_a_number", "x 0x10 two rw\n", "regs.map:1: size 'two' is not a number"},
        BadMapCase{"too_few_words", "x 0x10 2\n",
                   "regs.map:1: expected \"name address size access [= value]\", found 3 fields"},
        BadMapCase{"a_word_that_is_no_key", "x 0x10 2 rw extra\n",
                   "regs.map:1: unknown word 'extra' (keys: signed, frac=N, unit=TEXT, desc=\"TEXT\", count=N, "
                   "stride=N, overlap)"},
        BadMapCase{"address_above_32_bits", "x 0x100000000 1 rw\n",
                   "regs.map:1: address '0x100000000' is not a number in 0..0xffffffff"},
        BadMapCase{"address_with_trailing_text", "x 12abc 1 rw\n",
                   "regs.map:1: address '12abc' is not a number in 0..0xffffffff"},
        BadMapCase{"register_past_the_last_address", "x 0xffffffff 2 rw\n",
                   "regs.map:1: 2 bytes at 0xffffffff run past address 0xffffffff"},
        BadMapCase{"unknown_access", "x 0x10 2 ro\n", "regs.map:1: access 'ro' is not r, w or rw"},
        BadMapCase{"duplicate_name", "x 0x10 2 rw\ny 0x20 2 rw\nx 0x30 2 rw\n",
                   "regs.map:3: register 'x' already defined on line 1"},
        BadMapCase{"equals_without_a_value", "x 0x10 2 rw =\n", "regs.map:1: '=' without an initial value"},
        // get thr[3] would reach one of the two only.
        BadMapCase{"register_named_like_an_element_above", "thr[3] 0x20 1 rw\nthr 0x10 1 rw count=4\n",
                   "regs.map:2: name 'thr[3]' is both a register (line 1) and element 3 of array 'thr' (line 2)"},
        BadMapCase{"register_named_like_an_element_below", "thr 0x10 1 rw count=4\nthr[0x3] 0x20 1 rw\n",
                   "regs.map:2: name 'thr[0x3]' is both a register (line 2) and element 3 of array 'thr' (line 1)"},
        BadMapCase{"initial_value_too_wide", "x 0x10 1 rw = 256\n",
                   "regs.map:1: initial value: value 256 too wide for 1 byte"},
        BadMapCase{
            "initial_value_not_a_number", "x 0x10 2 rw = 12abc\n",
            "regs.map:1: initial value: value '12abc' is not a number (decimal, 0x hex or 0-led octal, no sign)"},
        BadMapCase{"large_register_too_few_hex_bytes", "x 0x10 9 rw = 0102\n",
                   "regs.map:1: initial value: value has 2 hex bytes, the register holds 9"}),
    [](const testing::TestParamInfo<BadMapCase> &info) { return info.param.name; });

// A name is shown and typed: control bytes are refused, shown escaped.
INSTANTIATE_TEST_SUITE_P(
    Names, RegisterMapBadLine,
    testing::Values(
        BadMapCase{"control_byte",
                   "ok 0 1 rw\na\x01"
                   "b 0x10 1 rw\n",
                   "regs.map:2: name 'a\\x01b' has a control byte (0x01) at character 2"},
        BadMapCase{"escape_sequence", "\x1b[31mred 0x10 1 rw\n",
                   "regs.map:1: name '\\x1b[31mred' has a control byte (0x1b) at character 1"},
        BadMapCase{"del", "x\x7f 0x10 1 rw\n", "regs.map:1: name 'x\\x7f' has a control byte (0x7f) at character 2"},
        // A NUL would cut the name short in the register_info table.
        BadMapCase{"nul", std::string("ab\0cd 0x10 1 rw\n", 16),
                   "regs.map:1: name 'ab\\x00cd' has a control byte (0x00) at character 3"},
        BadMapCase{"control_byte_in_a_field_name", "ctrl 0 2 rw\nctrl.g\x02 3..0\n",
                   "regs.map:2: name 'ctrl.g\\x02' has a control byte (0x02) at character 7"},
        // Names go into dump --json as they are, which needs UTF-8.
        BadMapCase{"latin1_byte", "temp\xe9 0x10 1 rw\n", "regs.map:1: name 'temp\\xe9' is not UTF-8 from character 5"},
        BadMapCase{"overlong_utf8", "a\xc0\xaf 0x10 1 rw\n",
                   "regs.map:1: name 'a\\xc0\\xaf' is not UTF-8 from character 2"},
        BadMapCase{"cut_utf8", "a\xe2\x82 0x10 1 rw\n", "regs.map:1: name 'a\\xe2\\x82' is not UTF-8 from character 2"},
        // Any word of the line that comes back in a reason shows its control bytes escaped.
        BadMapCase{"control_bytes_in_an_address", "t \x1b[2J 1 rw\n",
                   "regs.map:1: address '\\x1b[2J' is not a number in 0..0xffffffff"},
        BadMapCase{"control_bytes_in_a_value", "t 0x10 2 rw signed = \x1b]0;x\a\n",
                   "regs.map:1: initial value: value '\\x1b]0;x\\x07' is not a number (a decimal such as -12.5, or 0x "
                   "hex for the raw bits)"},
        BadMapCase{"control_byte_in_a_unit", "t 0x10 1 rw unit=m\x1bV\n",
                   "regs.map:1: unit has a control byte (0x1b) at character 2"},
        BadMapCase{"unit_not_utf8",
                   "t 0x10 1 rw unit=\xb0"
                   "C\n",
                   "regs.map:1: unit is not UTF-8 from character 1"}),
    [](const testing::TestParamInfo<BadMapCase> &info) { return info.param.name; });

// Keys, fields and arrays: everything doubtful is refused.
INSTANTIATE_TEST_SUITE_P(
    ExtendedLines, RegisterMapBadLine,
    testing::Values(
        BadMapCase{"unknown_key", "x 0x10 2 rw gain=3\n",
                   "regs.map:1: unknown key 'gain' (keys: signed, frac=N, unit=TEXT, desc=\"TEXT\", count=N, stride=N, "
                   "overlap)"},
        BadMapCase{"key_given_twice", "x 0x10 2 rw unit=mV unit=V\n", "regs.map:1: key 'unit' given twice"},
        BadMapCase{"flag_with_a_value", "x 0x10 2 rw signed=1\n", "regs.map:1: key signed takes no value"},
        BadMapCase{"unit_without_text", "x 0x10 2 rw unit=\n", "regs.map:1: key unit= needs a value"},
        BadMapCase{"desc_without_closing_quote", "x 0x10 2 rw desc=\"open\n",
                   "regs.map:1: desc=\" without its closing quote"},
        BadMapCase{"signed_register_above_64_bits", "key 0x10 9 rw signed\n",
                   "regs.map:1: signed and frac= need a number of at most 64 bits; 9 bytes is wider"},
        BadMapCase{"frac_above_the_width", "t 0x10 1 r frac=9\n", "regs.map:1: frac=9 above the 8 bits of 1 bytes"},
        BadMapCase{"count_0", "thr 0x100 2 rw count=0\n", "regs.map:1: count=0 out of range 1..65536"},
        BadMapCase{"count_above_the_limit", "thr 0x100 1 rw count=65537\n",
                   "regs.map:1: count=65537 out of range 1..65536"},
        BadMapCase{"stride_below_the_size", "thr 0x100 2 rw count=4 stride=1\n",
                   "regs.map:1: stride=1 below the size 2: the elements would overlap"},
        BadMapCase{"stride_without_count", "thr 0x100 2 rw stride=4\n", "regs.map:1: stride= without count="},
        BadMapCase{"array_past_the_address_space", "thr 0xffffff00 2 rw count=65 stride=4\n",
                   "regs.map:1: array of 65 x 2 bytes, stride 4, at 0xffffff00 runs past address 0xffffffff"},
        BadMapCase{"more_elements_than_a_map_may_hold",
                   "a 0 1 r count=65536\nb 0x10000 1 r count=65536\nc 0x20000 1 r count=65536\n"
                   "d 0x30000 1 r count=65536\ne 0x40000 1 r\n",
                   "regs.map:5: more than 262144 registers and array elements in one map"},
        BadMapCase{"array_name_with_brackets", "t[0] 0x100 2 rw count=2\n",
                   "regs.map:1: an array's name may not hold '[' or ']': its elements are NAME[I]"},
        BadMapCase{"array_with_too_few_initial_values", "thr 0x100 2 rw count=4 = 1,2,3\n",
                   "regs.map:1: initial value: 3 values for the 4 elements of thr (give one for all, or one for each)"},
        BadMapCase{"array_initial_value_too_wide", "thr 0x100 1 rw count=2 = 1,256\n",
                   "regs.map:1: initial value: thr[1]: value 256 too wide for 1 byte"},
        BadMapCase{"overlapping_registers", "a 0x10 4 rw\nb 0x12 2 r\n",
                   "regs.map:2: register 'b' shares bytes with 'a' (line 1) at 0x00000012; add overlap if that is "
                   "intended"},
        BadMapCase{"register_inside_an_array", "thr 0x100 2 rw count=64\nlate 0x17e 1 r\n",
                   "regs.map:2: register 'late' shares bytes with 'thr' (line 1) at 0x0000017e; add overlap if that "
                   "is intended"},
        BadMapCase{"field_without_its_register", "ctrl.gain 7..4\n",
                   "regs.map:1: field 'ctrl.gain': no register 'ctrl' above this line"},
        BadMapCase{"field_before_its_register", "ctrl.gain 7..4\nctrl 0 2 rw\n",
                   "regs.map:1: field 'ctrl.gain': no register 'ctrl' above this line"},
        BadMapCase{"field_outside_its_register", "ctrl 0 2 rw\nctrl.gain 17..4\n",
                   "regs.map:2: bits 17..4 outside the 16 bits (15..0) of 'ctrl'"},
        BadMapCase{"single_bit_outside", "ctrl 0 1 rw\nctrl.top 8\n",
                   "regs.map:2: bits 8 outside the 8 bits (7..0) of 'ctrl'"},
        BadMapCase{"bits_low_first", "ctrl 0 2 rw\nctrl.gain 4..7\n",
                   "regs.map:2: bits 4..7: write the high bit first (H..L)"},
        BadMapCase{"mask_with_a_hole", "ctrl 0 2 rw\nctrl.gain mask=0x0f0f\n",
                   "regs.map:2: mask 0x0f0f is not one run of set bits"},
        BadMapCase{"fields_sharing_bits", "ctrl 0 2 rw\nctrl.a 7..4\nctrl.b 4..0\n",
                   "regs.map:3: field 'ctrl.b' shares bits with 'ctrl.a' (line 2); add overlap if that is intended"},
        BadMapCase{"field_of_a_write_only_register", "cmd 0 1 w\ncmd.go 0\n",
                   "regs.map:2: field 'cmd.go': register 'cmd' is write-only, but a field is written by reading its "
                   "register first"},
        BadMapCase{"field_of_an_array", "thr 0x100 2 rw count=4\nthr.low 7..0\n",
                   "regs.map:2: field 'thr.low': register 'thr' is an array; fields of arrays are not supported"},
        BadMapCase{"field_of_a_hex_register", "key 0x100 16 rw\nkey.low 7..0\n",
                   "regs.map:2: field 'key.low': register 'key' holds 16 bytes; fields need a number of at most 64 "
                   "bits"},
        BadMapCase{"field_access_wider_than_its_register", "st 0 1 r\nst.x 0 rw\n",
                   "regs.map:2: field access rw is wider than register 'st''s r"},
        BadMapCase{"field_with_an_array_key", "ctrl 0 2 rw\nctrl.g 3..0 count=2\n",
                   "regs.map:2: unknown key 'count' (keys: signed, frac=N, unit=TEXT, desc=\"TEXT\", overlap)"},
        BadMapCase{"field_value_out_of_range", "ctrl 0 2 rw\nctrl.gain 7..4 = 16\n",
                   "regs.map:2: initial value: value 16 out of range 0..15 for ctrl.gain (4-bit unsigned)"},
        BadMapCase{"field_named_like_a_register", "ctrl 0 2 rw\nctrl.g 3..0\nctrl.g 0x10 1 rw\n",
                   "regs.map:3: register 'ctrl.g' already defined on line 2"},
        BadMapCase{"signed_value_out_of_range", "t 0x40 2 r signed frac=4 = 2048\n",
                   "regs.map:1: initial value: value 2048 out of range -2048..2047.9375 for t (16-bit signed, 4 "
                   "fractional bits)"}),
    [](const testing::TestParamInfo<BadMapCase> &info) { return info.param.name; });

// What a good line means, seen through the item its name selects.
struct GoodLineCase {
    std::string name;
    std::string text;
    // Differs from the name on the line where the case is about part of an array, such as thr[63]
    // for the line that defines thr.
    std::string item;  // the name to look up
    regmap::Item::Kind kind;
    // For an element this is its own address: thr[63] at stride 4 is 0x100 + 252 = 0x1fc. A field
    // keeps its register's address wherever its bits lie, so st.fifo at bits 15..8 stays at 6.
    uint32_t address;
    // Bytes of one register or one element. A field has its register's size, even when it is a
    // single bit wide.
    int size;
    // 1 for everything except a whole array: thr has 64, but thr[63] has 1.
    uint32_t count;
    // Equal to the size when the line gives none. An element carries its array's stride, so
    // thr[63] has 4 although its count is 1.
    uint32_t stride;
    // Counted from the least significant bit. mask=0x00fff000 has its lowest set bit at 12 and 12
    // bits set, so low_bit and width are both 12.
    int low_bit;
    // In bits: 8 times the size for a whole register of up to 8 bytes. The 16-byte block has width
    // 0, as it is not handled as a number.
    int width;
    // A field without an access word takes its register's. It may ask for less, as ctrl.busy does
    // with r in a rw register, but the bad-line cases refuse more.
    Access access;
    bool is_signed;
    // How many low bits of the raw number lie after the binary point: frac=4 makes one raw step
    // worth 1/16.
    int frac_bits;
    std::string unit;
    // A # inside the quotes belongs to the text; the one after the closing quote starts a comment.
    std::string description;
    friend void PrintTo(const GoodLineCase &c, std::ostream *out) { *out << c.name; }
};

class RegisterMapGoodLine : public testing::TestWithParam<GoodLineCase> {};

TEST_P(RegisterMapGoodLine, SelectsAnItemWithTheLinesProperties) {
    const GoodLineCase &c = GetParam();
    const MapLoad loaded = RegisterMap::parse(c.text, "regs.map");
    ASSERT_EQ(loaded.error, "");
    // The entry is reached by name rather than by position, so a line passes when parsing and
    // lookup agree on it.
    const Lookup lookup = regmap::look_up(loaded.map, c.item);
    // Ends the test here and prints the lookup's own reason, before a dozen property checks fail
    // for the same cause.
    ASSERT_EQ(lookup.outcome, Lookup::Outcome::found) << lookup.problem;
    const regmap::Item &item = lookup.item;
    EXPECT_EQ(item.kind, c.kind);
    EXPECT_EQ(item.address, c.address);
    EXPECT_EQ(item.size, c.size);
    EXPECT_EQ(item.count, c.count);
    EXPECT_EQ(item.stride, c.stride);
    EXPECT_EQ(item.low_bit, c.low_bit);
    EXPECT_EQ(item.width, c.width);
    EXPECT_EQ(item.access, c.access);
    EXPECT_EQ(item.is_signed, c.is_signed);
    EXPECT_EQ(item.frac_bits, c.frac_bits);
    EXPECT_EQ(item.unit, c.unit);
    EXPECT_EQ(item.description, c.description);
}

using Kind = regmap::Item::Kind;

// Several cases sit right on a limit. The elements of lo and hi alternate, 0x100, 0x102, 0x104 and
// so on, so the spans of the two arrays cross while no byte is shared, and neither line needs
// overlap. top ends exactly at 0xffffffff. The unit text is split after \xb0 because a hex escape
// takes in every hex digit that follows it, and C is one.
INSTANTIATE_TEST_SUITE_P(
    Lines, RegisterMapGoodLine,
    testing::Values(GoodLineCase{"plain_register", "threshold 0x10 2 rw\n", "threshold", Kind::whole_register, 0x10, 2,
                                 1, 2, 0, 16, Access::read_write, false, 0, "", ""},
                    GoodLineCase{"keys_in_any_order_with_a_comment",
                                 "temp 0x40 2 r unit=degC frac=4 desc=\"board # sensor\" signed # 1/16 degC\n", "temp",
                                 Kind::whole_register, 0x40, 2, 1, 2, 0, 16, Access::read, true, 4, "degC",
                                 "board # sensor"},
                    // Editors on some systems start a UTF-8 file with a byte order mark.
                    GoodLineCase{"byte_order_mark_before_the_first_name", "\xef\xbb\xbfid 0x10 4 r\n", "id",
                                 Kind::whole_register, 0x10, 4, 1, 4, 0, 32, Access::read, false, 0, "", ""},
                    GoodLineCase{"desc_as_one_word", "x 0 1 rw desc=spare\n", "x", Kind::whole_register, 0, 1, 1, 1, 0,
                                 8, Access::read_write, false, 0, "", "spare"},
                    GoodLineCase{"utf8_name_and_unit",
                                 "temp\xc3\xa9rature 0 2 r signed unit=\xc2\xb0"
                                 "C\n",
                                 "temp\xc3\xa9rature", Kind::whole_register, 0, 2, 1, 2, 0, 16, Access::read, true, 0,
                                 "\xc2\xb0"
                                 "C",
                                 ""},
                    GoodLineCase{"array_with_its_size_as_stride", "thr 0x100 2 rw count=64 unit=mV\n", "thr",
                                 Kind::array, 0x100, 2, 64, 2, 0, 16, Access::read_write, false, 0, "mV", ""},
                    GoodLineCase{"array_element_at_its_stride", "thr 0x100 2 rw count=64 stride=4\n", "thr[63]",
                                 Kind::element, 0x100 + 63 * 4, 2, 1, 4, 0, 16, Access::read_write, false, 0, "", ""},
                    GoodLineCase{"interleaved_arrays_do_not_overlap",
                                 "lo 0x100 2 rw count=8 stride=4\nhi 0x102 2 rw count=8 stride=4\n", "hi[7]",
                                 Kind::element, 0x102 + 7 * 4, 2, 1, 4, 0, 16, Access::read_write, false, 0, "", ""},
                    GoodLineCase{"array_up_to_the_last_address", "top 0xfffffffe 1 r count=2\n", "top[1]",
                                 Kind::element, 0xffffffff, 1, 1, 1, 0, 8, Access::read, false, 0, "", ""},
                    GoodLineCase{"field_inherits_its_registers_access", "st 6 2 r\nst.fifo 15..8 unit=words\n",
                                 "st.fifo", Kind::field, 6, 2, 1, 2, 8, 8, Access::read, false, 0, "words", ""},
                    GoodLineCase{"single_bit_field", "ctrl 4 2 rw\nctrl.enable 0 desc=\"run enable\"\n", "ctrl.enable",
                                 Kind::field, 4, 2, 1, 2, 0, 1, Access::read_write, false, 0, "", "run enable"},
                    GoodLineCase{"read_only_field_of_a_rw_register", "ctrl 4 2 rw\nctrl.busy 15 r\n", "ctrl.busy",
                                 Kind::field, 4, 2, 1, 2, 15, 1, Access::read, false, 0, "", ""},
                    GoodLineCase{"mask_field_signed_and_scaled", "c 0 4 rw\nc.trim mask=0x00fff000 signed frac=2\n",
                                 "c.trim", Kind::field, 0, 4, 1, 4, 12, 12, Access::read_write, true, 2, "", ""},
                    GoodLineCase{"whole_64_bit_field", "wide 0 8 rw\nwide.all 63..0\n", "wide.all", Kind::field, 0, 8,
                                 1, 8, 0, 64, Access::read_write, false, 0, "", ""},
                    GoodLineCase{"overlap_when_marked", "a 0x10 4 rw\nalias 0x12 2 r overlap\n", "alias",
                                 Kind::whole_register, 0x12, 2, 1, 2, 0, 16, Access::read, false, 0, "", ""},
                    GoodLineCase{"field_overlap_when_marked", "c 0 1 rw\nc.all 7..0\nc.low 3..0 overlap\n", "c.low",
                                 Kind::field, 0, 1, 1, 1, 0, 4, Access::read_write, false, 0, "", ""},
                    GoodLineCase{"dotted_register_name_from_before", "a 0 1 rw\na.b 0x10 1 rw\n", "a.b",
                                 Kind::whole_register, 0x10, 1, 1, 1, 0, 8, Access::read_write, false, 0, "", ""},
                    GoodLineCase{"access_glued_to_its_value_as_before", "x 0x10 2 rw=5\n", "x", Kind::whole_register,
                                 0x10, 2, 1, 2, 0, 16, Access::read_write, false, 0, "", ""},
                    GoodLineCase{"hex_block_array", "keys 0x200 16 w count=2\n", "keys[1]", Kind::element, 0x210, 16, 1,
                                 16, 0, 0, Access::write, false, 0, "", ""}),
    [](const testing::TestParamInfo<GoodLineCase> &info) { return info.param.name; });

// initial_values gives the bytes to load, with field values already merged into their registers
// and arrays spread out to one record per element.
TEST(RegisterMapInitialValues, FieldsSetTheirBitsInTheRegistersValueAndArraysEveryElement) {
    // The third value of thr is written in hex and the others in decimal; the items of one list
    // need not share a base.
    const MapLoad loaded = RegisterMap::parse(
        "ctrl 0x04 2 rw = 0x8001\n"
        "ctrl.gain 7..4 = 3\n"  // over the register's own value
        "status 0x06 2 r\n"
        "status.fifo 15..8 = 12\n"  // a register without a value starts from 0
        "temp 0x08 2 r signed frac=4 = -12.5\n"
        "thr 0x100 2 rw count=3 stride=4 = 1,2,0x300\n"
        "all 0x200 1 rw count=2 = 7\n"
        "plain 0x300 1 rw\n",  // no value: not loaded
        "m");
    ASSERT_EQ(loaded.error, "");
    // Plain pairs of address and bytes have equality and can be printed, which the matcher below
    // relies on.
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> values;
    for (const auto &value : loaded.map.initial_values()) values.emplace_back(value.address, value.bytes);
    using Bytes = std::vector<uint8_t>;
    // ctrl starts as 0x8001; clearing bits 7..4 and putting in 3 gives 0x8031, with the other bits
    // untouched. 12 at bits 15..8 over an initial 0 gives 0x0c00. -12.5 with 4 fractional bits is
    // -200, which is 0xff38 in 16 bits. The elements of thr are 4 apart, so they land at 0x100,
    // 0x104 and 0x108, while the single 7 of all goes to both of its elements. The records come in
    // the order of the register lines.
    EXPECT_THAT(values, ElementsAre(std::pair{0x04u, Bytes{0x80, 0x31}}, std::pair{0x06u, Bytes{0x0c, 0x00}},
                                    std::pair{0x08u, Bytes{0xff, 0x38}}, std::pair{0x100u, Bytes{0x00, 0x01}},
                                    std::pair{0x104u, Bytes{0x00, 0x02}}, std::pair{0x108u, Bytes{0x03, 0x00}},
                                    std::pair{0x200u, Bytes{7}}, std::pair{0x201u, Bytes{7}}));
}

TEST(RegisterMapTable, HoldsEveryRegisterLineWithItsCountAndNoFields) {
    MapLoad loaded =
        RegisterMap::parse("ctrl 4 2 rw\nctrl.gain 7..4\nthr 0x100 2 w count=64 stride=4\nst 8 1 r\n", "m");
    ASSERT_EQ(loaded.error, "");
    const register_info *table = loaded.map.table();
    EXPECT_STREQ(table[0].name, "ctrl");
    // The field line ctrl.gain stands between ctrl and thr in the text but takes up no record, so
    // thr comes second.
    EXPECT_STREQ(table[1].name, "thr");
    EXPECT_EQ(table[1].address, 0x100);
    EXPECT_EQ(table[1].length, 2);
    // An array is one record that carries its element count, not 64 records.
    EXPECT_EQ(table[1].n_val, 64);
    EXPECT_EQ(table[1].can_write, 1);
    EXPECT_STREQ(table[2].name, "st");
    EXPECT_EQ(table[2].can_write, 0);
    EXPECT_EQ(table[3].name, nullptr);
    // Table and registers() share one numbering even with a field line in between, so position 1
    // is thr in both.
    EXPECT_EQ(&loaded.map.entry_of(&table[1]), &loaded.map.registers()[1]);
}

// path and error may hold placeholders, because the name of the temporary directory is not known
// until the fixture has made it. The test body fills them in.
struct RefusedFileCase {
    std::string name;
    std::string path;   // "{dir}": a directory of the test's own, "{big}": a file one byte too large
    std::string error;  // "{path}" stands for the path given
    friend void PrintTo(const RefusedFileCase &c, std::ostream *out) { *out << c.name; }
};

class RegisterMapRefusedFile : public testing::TestWithParam<RefusedFileCase> {
protected:
    // Makes a fresh directory for each case, so cases running side by side do not meet. When the
    // assertion in here fails, GoogleTest skips the test body.
    void SetUp() override {
        // A writable array, not a pointer to a literal: mkdtemp replaces the six X characters in
        // place.
        char directory[] = "/tmp/regmap-test-XXXXXX";
        ASSERT_NE(::mkdtemp(directory), nullptr);
        directory_ = directory;
    }
    void TearDown() override {
        // The file has to go first, since rmdir removes nothing but an empty directory. For cases
        // that made no file the call fails and the result is ignored.
        std::remove((directory_ + "/big.map").c_str());
        ::rmdir(directory_.c_str());
    }
    std::string directory_;
};

TEST_P(RegisterMapRefusedFile, IsRefusedAsPathAndReasonWithoutReadingItWhole) {
    // A copy, as the parameter is const and the placeholders are replaced below.
    std::string path = GetParam().path;
    if (path == "{dir}") path = directory_;
    if (path == "{big}") {
        path = directory_ + "/big.map";
        // O_TRUNC starts from an empty file, so the size set next is the whole size.
        const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        // One byte above the limit, 16777217, is the smallest size that must be refused. ftruncate
        // sets it without any data being written, which keeps the case quick.
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(regmap::kMaxMapFileBytes + 1)), 0);  // sparse: zero bytes
        ::close(fd);
    }
    std::string error = GetParam().error;
    // The 6 is the length of "{path}". An error text without that placeholder would make find
    // return npos and replace throw, so a new case has to contain it.
    error.replace(error.find("{path}"), 6, path);
    const MapLoad loaded = RegisterMap::load(path);
    EXPECT_EQ(loaded.error, error);
    // A refused file leaves an empty map behind, the same rule as for a bad line.
    EXPECT_EQ(loaded.map.entries().size(), 0u);
}

// /dev/zero has no end, so it must be refused by its type before any attempt to read to the end of
// it. The tail of the missing-file message is the system's own text for ENOENT.
INSTANTIATE_TEST_SUITE_P(
    Files, RegisterMapRefusedFile,
    testing::Values(RefusedFileCase{"missing", "/nonexistent/regs.map",
                                    "{path}: cannot read the register map: No such file or directory"},
                    RefusedFileCase{"directory", "{dir}", "{path}: is a directory, not a register map file"},
                    RefusedFileCase{"endless_device", "/dev/zero",
                                    "{path}: is not a regular file (a device, pipe or socket), not a register map"},
                    RefusedFileCase{"one_byte_too_large", "{big}",
                                    "{path}: larger than 16777216 bytes, too large for a register map"}),
    [](const testing::TestParamInfo<RefusedFileCase> &info) { return info.param.name; });

TEST(RegisterMapLoad, ReadsAFileAndLabelsItsErrorsWithThePathGiven) {
    // mkstemp writes the chosen name back into this array and returns the file already open.
    char path[] = "/tmp/riltobcp-reg-map-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    // The first line is good, so the expected line number 2 shows that lines of a file are counted
    // as those of a text are.
    const std::string text = "good 0 1 rw\nbad 0 1 x\n";
    // Comparing the count also catches a short write, which would otherwise show up as a puzzling
    // parse result.
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
    // load takes the path as the label in front of the line number, where the parse tests pass a
    // label of their own.
    EXPECT_EQ(RegisterMap::load(path).error, std::string(path) + ":2: access 'x' is not r, w or rw");
    // Reached even when the comparison above fails, because EXPECT_EQ does not end the test.
    std::remove(path);
}

// found is null unless the outcome is found, and the candidates are empty unless it is ambiguous.
struct LookupCase {
    const char *description;
    const char *name;
    Lookup::Outcome outcome;
    const char *found;                    // when found
    std::vector<std::string> candidates;  // when ambiguous
};

TEST(RegisterLookup, ExactNamesWinUniqueAbbreviationsResolveAndAmbiguousOnesAreRefused) {
    // "abc" before "ab", so find_register alone would give "abc" for "ab".
    MapLoad loaded = RegisterMap::parse(
        "abc 1 1 rw\n"
        "ab 2 1 rw\n"
        "b 3 1 rw\n"
        "thermal 4 1 r\n"
        "threshold 5 2 rw\n",
        "m");
    ASSERT_EQ(loaded.error, "");
    // Three rules meet here. An exact name wins even when it also begins another, as ab does with
    // abc. An abbreviation counts when exactly one name begins with it. Otherwise the outcome is
    // ambiguous or unknown. The candidates for a are abc and then ab, the order of the lines and
    // not of the alphabet. An empty name is unknown, although it could be said to begin every
    // name.
    const LookupCase cases[] = {
        {"exact name that is also a prefix of an earlier one", "ab", Lookup::Outcome::found, "ab", {}},
        {"exact name", "abc", Lookup::Outcome::found, "abc", {}},
        {"single-letter exact name", "b", Lookup::Outcome::found, "b", {}},
        {"unique abbreviation", "thr", Lookup::Outcome::found, "threshold", {}},
        {"abbreviation of two, listed in map order",
         "th",
         Lookup::Outcome::ambiguous,
         nullptr,
         {"thermal", "threshold"}},
        {"abbreviation of two others", "a", Lookup::Outcome::ambiguous, nullptr, {"abc", "ab"}},
        {"longer than every name", "abcd", Lookup::Outcome::unknown, nullptr, {}},
        {"case matters", "B", Lookup::Outcome::unknown, nullptr, {}},
        {"empty name", "", Lookup::Outcome::unknown, nullptr, {}},
    };
    for (const LookupCase &c : cases) {
        // Adds the description to any failure in this round; without it a report would not tell
        // which case failed.
        SCOPED_TRACE(c.description);
        const Lookup lookup = regmap::look_up(loaded.map, c.name);
        EXPECT_EQ(lookup.outcome, c.outcome);
        if (c.found != nullptr) {
            // Guards the dereference below. A failure here leaves the whole test, so the cases
            // after this one do not run.
            ASSERT_NE(lookup.info, nullptr);
            EXPECT_STREQ(lookup.info->name, c.found);
        }
        // Checked for every outcome, so a name that was found must not bring candidates along.
        EXPECT_EQ(lookup.candidates, c.candidates);
    }
}

}  // namespace

namespace {

// A typed name is taken apart at the dot or the bracket, and each part may be abbreviated on its
// own: ct.en is ctrl and then enable. A register part that fits two registers is refused before
// the rest counts.
TEST(RegisterLookup, ElementsAndFieldsFollowTheSameRulesPartByPart) {
    MapLoad loaded = RegisterMap::parse(
        "ctrl 0 2 rw\n"
        "ctrl.gain 7..4\n"
        "ctrl.gate 8\n"
        "ctrl.enable 0\n"
        "command 2 1 w\n"
        "thr 0x100 2 rw count=64\n"
        "threshold_global 0x200 2 rw\n",
        "m");
    ASSERT_EQ(loaded.error, "");
    struct Case {
        const char *description;
        const char *name;
        Lookup::Outcome outcome;
        // Compared with the item's name, not the table record's, because fields and elements have
        // no record of their own.
        const char *found;
        std::vector<std::string> candidates;
    };
    // c.gain is ambiguous between ctrl and command even though command has no field at all, and
    // th[1] between thr and threshold_global though just one of them is an array. thr[0x3f] comes
    // back as thr[63], so the item's name shows the index in decimal however it was typed.
    const Case cases[] = {
        {"exact field", "ctrl.gain", Lookup::Outcome::found, "ctrl.gain", {}},
        {"field abbreviated", "ctrl.en", Lookup::Outcome::found, "ctrl.enable", {}},
        {"both parts abbreviated", "ct.en", Lookup::Outcome::found, "ctrl.enable", {}},
        {"ambiguous field part", "ctrl.ga", Lookup::Outcome::ambiguous, nullptr, {"ctrl.gain", "ctrl.gate"}},
        {"ambiguous register part", "c.gain", Lookup::Outcome::ambiguous, nullptr, {"ctrl", "command"}},
        {"no such field", "ctrl.x", Lookup::Outcome::unknown, nullptr, {}},
        {"the register alone is no field", "ctrl", Lookup::Outcome::found, "ctrl", {}},
        {"exact array name over a longer one", "thr", Lookup::Outcome::found, "thr", {}},
        {"element", "thr[5]", Lookup::Outcome::found, "thr[5]", {}},
        {"element in hex", "thr[0x3f]", Lookup::Outcome::found, "thr[63]", {}},
        {"element of an abbreviated array", "th[1]", Lookup::Outcome::ambiguous, nullptr, {"thr", "threshold_global"}},
        {"index past the end", "thr[64]", Lookup::Outcome::bad_index, nullptr, {}},
        {"index not a number", "thr[x]", Lookup::Outcome::bad_index, nullptr, {}},
        {"index of no array", "ctrl[0]", Lookup::Outcome::bad_index, nullptr, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.description);
        const Lookup lookup = regmap::look_up(loaded.map, c.name);
        EXPECT_EQ(lookup.outcome, c.outcome);
        if (c.found != nullptr) {
            EXPECT_EQ(lookup.item.name, c.found);
            ASSERT_NE(lookup.info, nullptr);
            // info is the record of the register that holds the item: for ctrl.gain and
            // ctrl.enable it is ctrl's. Going back through entry_of must end at the entry the item
            // itself points to.
            EXPECT_EQ(&loaded.map.entry_of(lookup.info), lookup.item.reg);
        }
        EXPECT_EQ(lookup.candidates, c.candidates);
    }
    // With 64 elements the last index is 63, so 64 is the first one refused. The reason names the
    // allowed range, while the outcome alone would not tell this from an index on a plain
    // register.
    EXPECT_EQ(regmap::look_up(loaded.map, "thr[64]").problem, "index 64 out of range 0..63 of 'thr'");
    EXPECT_EQ(regmap::look_up(loaded.map, "ctrl[0]").problem, "'ctrl' is no array");
}

// A dotted register name beside a register's fields: an abbreviation that
// begins both a register's whole name and a field, part by part, is refused
// with both, never resolved to the one looked at first.
struct DottedLookupCase {
    std::string name;
    // What the user types, often shorter than the name it should lead to.
    std::string typed;
    Lookup::Outcome outcome;
    // Looked at only when the outcome is found; the ambiguous cases leave it empty.
    std::string found;
    std::vector<std::string> candidates;
    friend void PrintTo(const DottedLookupCase &c, std::ostream *out) { *out << c.name; }
};

class DottedLookup : public testing::TestWithParam<DottedLookupCase> {};

// ctrl.gainx is a register of its own whose name happens to begin like the field ctrl.gain, so a
// typed name with a dot has to be tried both as register and field and as one whole register name.
TEST_P(DottedLookup, NeverTakesOneOfTwoNamesAnAbbreviationBegins) {
    // stat has no fields. stat.busy.flag is a separate register with two dots in its name, which a
    // split at the first dot alone would not find.
    const MapLoad loaded = RegisterMap::parse(
        "ctrl 0 2 rw\n"
        "ctrl.gain 7..4\n"
        "ctrl.gainx 0x10 1 rw\n"
        "ctrl.gate 8\n"
        "stat 0x20 1 r\n"
        "stat.busy.flag 0x21 1 r\n",
        "m");
    ASSERT_EQ(loaded.error, "");
    const DottedLookupCase &c = GetParam();
    const Lookup lookup = regmap::look_up(loaded.map, c.typed);
    EXPECT_EQ(lookup.outcome, c.outcome);
    if (c.outcome == Lookup::Outcome::found) {
        EXPECT_EQ(lookup.item.name, c.found);
    }
    // Also compared when the name was found, where the list must be empty.
    EXPECT_EQ(lookup.candidates, c.candidates);
}

// ctrl.g begins two fields and one register, and the three candidates follow the order of their
// lines. One letter more rules out nothing but ctrl.gate, so ctrl.gai still has two. The full name
// ctrl.gain is exact and wins over the longer ctrl.gainx. For ctrl.gat just the field is left, and
// stat.b reaches stat.busy.flag because no field of stat competes.
INSTANTIATE_TEST_SUITE_P(
    Names, DottedLookup,
    testing::Values(
        DottedLookupCase{
            "register_and_field", "ctrl.g", Lookup::Outcome::ambiguous, "", {"ctrl.gain", "ctrl.gainx", "ctrl.gate"}},
        DottedLookupCase{
            "register_and_one_field", "ctrl.gai", Lookup::Outcome::ambiguous, "", {"ctrl.gain", "ctrl.gainx"}},
        DottedLookupCase{"exact_field", "ctrl.gain", Lookup::Outcome::found, "ctrl.gain", {}},
        DottedLookupCase{"register_only", "ctrl.gainx", Lookup::Outcome::found, "ctrl.gainx", {}},
        DottedLookupCase{"field_only", "ctrl.gat", Lookup::Outcome::found, "ctrl.gate", {}},
        DottedLookupCase{"dotted_register_without_such_field", "stat.b", Lookup::Outcome::found, "stat.busy.flag", {}}),
    [](const testing::TestParamInfo<DottedLookupCase> &info) { return info.param.name; });

}  // namespace
