// find_register: first entry in table order whose name strncmp-matches the
// input over input_len characters, or NULL.
#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <string>
#include <vector>

#include "pm_reg.h"
#include "support/case_name.h"
#include "tool_functions_must_not_run.h"

namespace {

using test_support::PrintTo;

register_info entry(const char *name, int address) {
    return register_info{const_cast<char *>(name), address, 4, 1, 1, dec_must_not_run, enc_must_not_run,
                         verify_must_not_run};
}

// A closing entry whose other fields hold noise: only its NULL name counts.
register_info closing_entry() {
    return register_info{
        nullptr, -1, INT_MAX, INT_MIN, 0x5A5A5A5A, dec_must_not_run, enc_must_not_run, verify_must_not_run};
}

enum class Table { ab_abc_b, abc_ab, empty };

// Each table sits in an array of exactly its size, so AddressSanitizer sees
// a walk past the closing entry.
std::vector<register_info> make_table(Table table) {
    switch (table) {
    case Table::ab_abc_b: return {entry("ab", 0x10), entry("abc", 0x20), entry("b", 0x30), closing_entry()};
    case Table::abc_ab: return {entry("abc", 0x20), entry("ab", 0x10), closing_entry()};
    case Table::empty: return {closing_entry()};
    }
    return {};
}

constexpr int kNoMatch = -1;

struct LookupCase {
    const char *name;
    Table table;
    const char *input;
    int input_len;
    int expected_index;  // into the table, or kNoMatch
};

const LookupCase kLookupCases[] = {
    // ab, abc, b; input_len is the input's length unless the case says otherwise
    {"a abbreviates ab, the first name it begins", Table::ab_abc_b, "a", 1, 0},
    {"ab is a whole name and an abbreviation of abc: first wins", Table::ab_abc_b, "ab", 2, 0},
    {"abc", Table::ab_abc_b, "abc", 3, 1},
    {"b", Table::ab_abc_b, "b", 1, 2},
    {"abcd begins no name", Table::ab_abc_b, "abcd", 4, kNoMatch},
    {"B: the comparison is case-sensitive", Table::ab_abc_b, "B", 1, kNoMatch},
    {"AB: case-sensitive", Table::ab_abc_b, "AB", 2, kNoMatch},
    {"ab with input_len 1 compares a only", Table::ab_abc_b, "ab", 1, 0},
    {"bx with input_len 1 compares b only", Table::ab_abc_b, "bx", 1, 2},
    {"input_len above the text asks for the exact name", Table::ab_abc_b, "abc", 4, 1},
    {"a with input_len 2 wants a name that is exactly a", Table::ab_abc_b, "a", 2, kNoMatch},
    {"input_len far above the text", Table::ab_abc_b, "b", 1000, 2},
    {"input_len 0 returns the first entry", Table::ab_abc_b, "zzz", 0, 0},
    {"input_len 0 with an empty input", Table::ab_abc_b, "", 0, 0},
    {"empty input, input_len 1: only an empty name would match", Table::ab_abc_b, "", 1, kNoMatch},
    {"negative input_len: whole texts compared, exact ab", Table::ab_abc_b, "ab", -1, 0},
    {"negative input_len: a is no exact name", Table::ab_abc_b, "a", -1, kNoMatch},
    {"INT_MIN input_len: exact abc", Table::ab_abc_b, "abc", INT_MIN, 1},

    // abc before ab: table order decides what an abbreviation selects
    {"abc first: ab now selects abc", Table::abc_ab, "ab", 2, 0},
    {"abc first: ab with input_len 1 selects abc", Table::abc_ab, "ab", 1, 0},
    {"abc first: ab with input_len 3 is the exact ab", Table::abc_ab, "ab", 3, 1},
    {"abc first: ab with negative input_len is the exact ab", Table::abc_ab, "ab", -1, 1},
    {"abc first: a selects abc", Table::abc_ab, "a", 1, 0},

    // the closing entry first
    {"empty table, an input", Table::empty, "ab", 2, kNoMatch},
    {"empty table, input_len 0", Table::empty, "ab", 0, kNoMatch},
    {"empty table, negative input_len", Table::empty, "", -1, kNoMatch},
};

class FindRegisterLookup : public testing::TestWithParam<LookupCase> {};

TEST_P(FindRegisterLookup, SelectsTheFirstMatchingEntryInTableOrder) {
    const LookupCase &c = GetParam();
    std::vector<register_info> table = make_table(c.table);
    // The input in storage of its own, exactly as long as the text.
    std::string input = c.input;
    register_info *found = find_register(input.data(), c.input_len, table.data());
    if (c.expected_index == kNoMatch) {
        EXPECT_EQ(found, nullptr) << "found " << found->name;
    } else {
        // A pointer into the caller's table, not a copy.
        EXPECT_EQ(found, &table[static_cast<size_t>(c.expected_index)]);
    }
    EXPECT_EQ(input, c.input) << "the input was changed";
}

INSTANTIATE_TEST_SUITE_P(Cases, FindRegisterLookup, testing::ValuesIn(kLookupCases), test_support::CaseName());

TEST(FindRegister, LeavesTheTableUnchanged) {
    std::vector<register_info> table = make_table(Table::ab_abc_b);
    const std::vector<register_info> before = table;
    char input[] = "ab";
    ASSERT_NE(find_register(input, 2, table.data()), nullptr);
    ASSERT_EQ(find_register(input, 0, table.data()), &table[0]);
    for (size_t i = 0; i < table.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(table[i].name, before[i].name);
        EXPECT_EQ(table[i].address, before[i].address);
        EXPECT_EQ(table[i].length, before[i].length);
        EXPECT_EQ(table[i].can_write, before[i].can_write);
        EXPECT_EQ(table[i].n_val, before[i].n_val);
    }
}

}  // namespace
