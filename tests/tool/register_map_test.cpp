// Register map files: what parses, how each bad line is reported, the
// register_info table built from them, and how names select registers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "register_map.h"

namespace {

using regtool::Access;
using regtool::Lookup;
using regtool::MapLoad;
using regtool::RegisterMap;
using testing::ElementsAre;

// Pins the register map's text format and the name lookup built on it. Most tests parse a text in
// memory and compare either the resulting entries and table or the exact error message, which
// starts with the label handed to parse. Two more go through load and real paths, and the last one
// resolves names against a parsed map. Entries and table records share one order, so index i means
// the same register in both.
TEST(RegisterMapParse, BuildsTheTableInFileOrderClosedByANullName) {
    // The text mixes what a line may contain: leading spaces, tabs, an inline comment, a CRLF
    // ending and a last line without a line feed.
    const char *text =
        "# module registers\n"
        "\n"
        "threshold 0x0010 2 rw      # inline comment\n"
        "  status\t32\t4\tr = 0x00000001\r\n"
        "key 0x100 16 w = 00112233445566778899aabbccddeeff\n"
        "last 0xffffffff 1 rw";  // no line feed at the end
    MapLoad loaded = RegisterMap::parse(text, "regs.map");
    ASSERT_EQ(loaded.error, "");
    RegisterMap &map = loaded.map;
    ASSERT_EQ(map.entries().size(), 4u);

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
    // The null name marks the end, so code walking the table needs no separate count.
    EXPECT_EQ(table[4].name, nullptr);

    EXPECT_EQ(map.entries()[0].line, 3);
    EXPECT_EQ(map.entries()[1].line, 4);
    EXPECT_FALSE(map.entries()[0].has_initial_value);
    EXPECT_TRUE(map.entries()[1].has_initial_value);
    // Initial values are kept as bytes, big-endian and padded to the register's size: 0x00000001
    // in 4 bytes is 0, 0, 0, 1.
    EXPECT_THAT(map.entries()[1].initial_value, ElementsAre(0, 0, 0, 1));
    EXPECT_EQ(map.entries()[2].access, Access::write);
    EXPECT_EQ(map.entries()[2].initial_value.size(), 16u);
    // Compares addresses: entry_of must lead back to the map's own entry, not to a copy.
    EXPECT_EQ(&map.entry_of(&table[2]), &map.entries()[2]);
}

// The table's names are plain pointers, which a move could leave dangling. One-letter names are
// the hard case, since common std::string implementations keep such short text inside the object
// itself, so it changes address when the string is moved.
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
    EXPECT_EQ(loaded.map.table()[0].name, nullptr);
}

struct BadMapCase {
    const char *description;
    const char *text;
    const char *error;
};

TEST(RegisterMapParse, ReportsTheFirstBadLineWithFileLineAndReason) {
    const BadMapCase cases[] = {
        {"size above a transaction", "ok 0 1 rw\n\n# c\n\n\n\nbig 0x10 300 rw\n",
         "regs.map:7: size 300 out of range 1..255"},
        {"size 0", "zero 0x10 0 rw\n", "regs.map:1: size 0 out of range 1..255"},
        {"size not a number", "x 0x10 two rw\n", "regs.map:1: size 'two' is not a number"},
        {"too few fields", "x 0x10 2\n", "regs.map:1: expected \"name address size access [= value]\", found 3 fields"},
        {"too many fields", "x 0x10 2 rw extra\n",
         "regs.map:1: expected \"name address size access [= value]\", found 5 fields"},
        {"address above 32 bits", "x 0x100000000 1 rw\n", "regs.map:1: address '0x100000000' is not a number in 0..0xffffffff"},
        {"address with trailing text", "x 12abc 1 rw\n", "regs.map:1: address '12abc' is not a number in 0..0xffffffff"},
        {"register past the last address", "x 0xffffffff 2 rw\n",
         "regs.map:1: 2 bytes at 0xffffffff run past address 0xffffffff"},
        {"unknown access", "x 0x10 2 ro\n", "regs.map:1: access 'ro' is not r, w or rw"},
        {"duplicate name", "x 0x10 2 rw\ny 0x20 2 rw\nx 0x30 2 rw\n",
         "regs.map:3: register 'x' already defined on line 1"},
        {"'=' without a value", "x 0x10 2 rw =\n", "regs.map:1: '=' without an initial value"},
        {"initial value too wide", "x 0x10 1 rw = 256\n", "regs.map:1: initial value: value 256 too wide for 1 byte"},
        {"initial value not a number", "x 0x10 2 rw = 12abc\n",
         "regs.map:1: initial value: value '12abc' is not a number (decimal, 0x hex or 0-led octal, no sign)"},
        {"large register, too few hex bytes", "x 0x10 9 rw = 0102\n",
         "regs.map:1: initial value: value has 2 hex bytes, the register holds 9"},
    };
    for (const BadMapCase &c : cases) {
        SCOPED_TRACE(c.description);
        // The whole message is compared, so any change of wording has to be made here too.
        EXPECT_EQ(RegisterMap::parse(c.text, "regs.map").error, c.error);
    }
}

TEST(RegisterMapLoad, NamesAFileItCannotRead) {
    const MapLoad loaded = RegisterMap::load("/nonexistent/regs.map");
    EXPECT_EQ(loaded.error, "/nonexistent/regs.map: cannot read the register map: No such file or directory");
}

TEST(RegisterMapLoad, ReadsAFileAndLabelsItsErrorsWithThePathGiven) {
    // mkstemp writes the chosen name into this array, and that name is then expected in the error.
    char path[] = "/tmp/riltobcp-reg-map-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string text = "good 0 1 rw\nbad 0 1 x\n";
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
    EXPECT_EQ(RegisterMap::load(path).error, std::string(path) + ":2: access 'x' is not r, w or rw");
    std::remove(path);
}

// found is null unless the outcome is found, and candidates is empty unless it is ambiguous.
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
    // Candidates come in map order, not sorted: "a" gives "abc" before "ab". The empty name would
    // be a prefix of every register, but counts as unknown and not as ambiguous.
    const LookupCase cases[] = {
        {"exact name that is also a prefix of an earlier one", "ab", Lookup::Outcome::found, "ab", {}},
        {"exact name", "abc", Lookup::Outcome::found, "abc", {}},
        {"single-letter exact name", "b", Lookup::Outcome::found, "b", {}},
        {"unique abbreviation", "thr", Lookup::Outcome::found, "threshold", {}},
        {"abbreviation of two, listed in map order", "th", Lookup::Outcome::ambiguous, nullptr, {"thermal", "threshold"}},
        {"abbreviation of two others", "a", Lookup::Outcome::ambiguous, nullptr, {"abc", "ab"}},
        {"longer than every name", "abcd", Lookup::Outcome::unknown, nullptr, {}},
        {"case matters", "B", Lookup::Outcome::unknown, nullptr, {}},
        {"empty name", "", Lookup::Outcome::unknown, nullptr, {}},
    };
    for (const LookupCase &c : cases) {
        SCOPED_TRACE(c.description);
        const Lookup lookup = regtool::look_up(loaded.map, c.name);
        EXPECT_EQ(lookup.outcome, c.outcome);
        if (c.found != nullptr) {
            // Stops the test before the null pointer would be dereferenced below.
            ASSERT_NE(lookup.info, nullptr);
            EXPECT_STREQ(lookup.info->name, c.found);
        }
        // Checked for every outcome, so a found or unknown name must leave the list empty.
        EXPECT_EQ(lookup.candidates, c.candidates);
    }
}

}  // namespace
