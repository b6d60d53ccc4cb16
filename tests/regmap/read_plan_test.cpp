// The read planner: fewest transactions of at most 255 bytes, never over
// forbidden bytes, wanted ranges whole in one read.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "regmap/read_plan.h"
#include "regmap/regmap.h"

namespace {

using regmap::ByteRange;
using regmap::PlannedRead;
using testing::ElementsAre;

// Checks how wanted byte ranges become read transactions. The table test gives plan_reads a list
// of ranges, a gap limit and forbidden ranges, then compares the plan with a literal one, order
// included. Planned reads are first copied into a small local struct that brings equality and
// printing, so a failure shows addresses, lengths and indexes. Two more tests look up bytes in
// stored replies and plan from a parsed register map.
struct Read {
    uint32_t address;
    uint32_t length;
    // Positions in the list handed to the planner, not addresses. An index may come back in
    // several reads: the 600-byte range is expected as three reads that each name index 0.
    std::vector<std::size_t> wanted;
    bool operator==(const Read &) const = default;
    friend void PrintTo(const Read &r, std::ostream *out) {
        *out << "{" << r.address << ", " << r.length << ", " << testing::PrintToString(r.wanted) << "}";
    }
};

struct PlanCase {
    std::string name;
    std::vector<ByteRange> wanted;
    // The most unwanted bytes a read may carry between two wanted ranges. {0, 2} and {10, 2} lie 8
    // bytes apart, so they join at 255 and split at 7.
    uint32_t max_gap;
    // Matters for gaps alone: {1, 1} inside the wanted range {0, 4} does not stop that range from
    // being read.
    std::vector<ByteRange> forbidden;
    std::vector<Read> reads;
    friend void PrintTo(const PlanCase &c, std::ostream *out) { *out << c.name; }
};

class Plan : public testing::TestWithParam<PlanCase> {};

TEST_P(Plan, ReadsEveryWantedByteInTheFewestAllowedTransactions) {
    const PlanCase &c = GetParam();
    regmap::PlanOptions options;
    options.max_gap = c.max_gap;
    options.forbidden = c.forbidden;
    std::vector<Read> reads;
    for (const PlannedRead &read : regmap::plan_reads(c.wanted, options))
        reads.push_back({read.address, read.length, read.wanted});
    EXPECT_EQ(reads, c.reads);
}

// Register i sits at 2 * i with no gaps, so 128 of them cover 256 bytes, one more than a read may
// hold. The expected first read stops at 254 bytes, because a 255th would cut register 127 in
// half.
std::vector<ByteRange> two_byte_registers(uint32_t count) {
    std::vector<ByteRange> ranges;
    for (uint32_t i = 0; i < count; ++i) ranges.push_back({2 * i, 2});
    return ranges;
}

// Half open: indexes(0, 127) ends with 126.
std::vector<std::size_t> indexes(std::size_t from, std::size_t to) {
    std::vector<std::size_t> all;
    for (std::size_t i = from; i < to; ++i) all.push_back(i);
    return all;
}

// The limit counts from the start of a read. After {0, 200}, a range ending at 310 needs a new
// read, while {150, 100} ends at 250 and joins. A 600-byte range becomes 255 + 255 + 90, starting
// at 0x1000, 0x10ff and 0x11fe. An ignored range keeps its place in the numbering, which is why
// the byte at 0 is named as index 1 after the range that runs past the last address.
INSTANTIATE_TEST_SUITE_P(
    Ranges, Plan,
    testing::Values(
        PlanCase{"nothing_wanted", {}, 255, {}, {}},
        PlanCase{"neighbours_share_a_read", {{0, 4}, {4, 2}, {6, 2}}, 255, {}, {{0, 8, {0, 1, 2}}}},
        PlanCase{"a_gap_within_max_gap_is_read_along", {{0, 2}, {10, 2}}, 255, {}, {{0, 12, {0, 1}}}},
        PlanCase{"a_gap_above_max_gap_splits", {{0, 2}, {10, 2}}, 7, {}, {{0, 2, {0}}, {10, 2, {1}}}},
        PlanCase{"no_gaps_at_all", {{0, 2}, {3, 1}, {4, 1}}, 0, {}, {{0, 2, {0}}, {3, 2, {1, 2}}}},
        PlanCase{"order_of_the_wanted_list_does_not_matter", {{10, 2}, {0, 2}}, 255, {}, {{0, 12, {0, 1}}}},
        PlanCase{"overlapping_ranges_read_once", {{0, 4}, {2, 4}}, 255, {}, {{0, 6, {0, 1}}}},
        PlanCase{"at_most_255_bytes_and_whole_registers",
                 two_byte_registers(128),
                 255,
                 {},
                 {{0, 254, indexes(0, 127)}, {254, 2, {127}}}},
        PlanCase{"a_range_that_would_pass_255_starts_a_new_read",
                 {{0, 200}, {210, 100}},
                 255,
                 {},
                 {{0, 200, {0}}, {210, 100, {1}}}},
        PlanCase{"a_range_that_still_fits_joins", {{0, 200}, {150, 100}}, 255, {}, {{0, 250, {0, 1}}}},
        PlanCase{"a_long_range_is_cut_into_255_byte_pieces",
                 {{0x1000, 600}},
                 255,
                 {},
                 {{0x1000, 255, {0}}, {0x10ff, 255, {0}}, {0x11fe, 90, {0}}}},
        PlanCase{"forbidden_bytes_between_split", {{0, 2}, {4, 2}}, 255, {{2, 2}}, {{0, 2, {0}}, {4, 2, {1}}}},
        PlanCase{"forbidden_bytes_elsewhere_do_not_matter", {{0, 2}, {4, 2}}, 255, {{6, 10}}, {{0, 6, {0, 1}}}},
        PlanCase{"forbidden_bytes_that_are_wanted_are_read", {{0, 4}}, 255, {{1, 1}}, {{0, 4, {0}}}},
        PlanCase{"the_last_address", {{0xfffffffe, 2}}, 255, {}, {{0xfffffffe, 2, {0}}}},
        PlanCase{"past_the_last_address_is_ignored", {{0xffffffff, 2}, {0, 1}}, 255, {}, {{0, 1, {1}}}},
        PlanCase{"empty_ranges_are_ignored", {{5, 0}}, 255, {}, {}}),
    [](const testing::TestParamInfo<PlanCase> &info) { return info.param.name; });

TEST(ReadBytes, FindsARangeThatOneReadHoldsWhole) {
    regmap::ReadBytes replies;
    // The higher address goes in first, so a lookup cannot lean on the replies being added in
    // address order.
    replies.add(100, {9, 8, 7, 6});
    replies.add(0, {0, 1, 2, 3, 4, 5, 6, 7});
    EXPECT_THAT(replies.find(2, 2), ElementsAre(2, 3));
    EXPECT_THAT(replies.find(100, 4), ElementsAre(9, 8, 7, 6));
    EXPECT_TRUE(replies.find(6, 4).empty());  // runs past the first read
    EXPECT_TRUE(replies.find(50, 1).empty());
}

TEST(PlanItemReads, SkipsWriteOnlyRegistersAndNamesItemsNotRanges) {
    const regmap::MapLoad loaded = regmap::RegisterMap::parse(
        "a    0x00 2 r\n"
        "cmd  0x02 1 w\n"  // between a and b: never read
        "b    0x03 1 rw\n"
        "thr  0x10 2 rw count=4 stride=4\n"
        "fifo 0x12 2 w\n",  // in the gaps of thr
        "m");
    ASSERT_EQ(loaded.error, "");
    const std::vector<regmap::Item> items = loaded.map.readable_items();
    ASSERT_EQ(items.size(), 6u);  // a, b, thr[0..3]
    std::vector<Read> reads;
    // cmd at 0x02 keeps a and b apart. From b at 0x03 to the end of thr[0] at 0x12 is 0x0f bytes;
    // thr[1] to thr[3] run from 0x14 to 0x1e, 10 bytes with their gaps.
    for (const PlannedRead &read : regmap::plan_item_reads(loaded.map, items))
        reads.push_back({read.address, read.length, read.wanted});
    // thr[0] ends where fifo begins; the gaps after thr[1] hold nothing write-only.
    EXPECT_THAT(reads, ElementsAre(Read{0x00, 2, {0}}, Read{0x03, 0x0f, {1, 2}}, Read{0x14, 10, {3, 4, 5}}));
    // A whole array as one item: its elements, in reads that name the one item.
    const std::vector<regmap::Item> array = {loaded.map.whole(loaded.map.registers()[3])};
    // Entry 3 is thr, counting the write-only cmd. It is the one item in the list, so both reads
    // name index 0 although they cover four elements.
    std::vector<Read> array_reads;
    for (const PlannedRead &read : regmap::plan_item_reads(loaded.map, array))
        array_reads.push_back({read.address, read.length, read.wanted});
    EXPECT_THAT(array_reads, ElementsAre(Read{0x10, 2, {0}}, Read{0x14, 10, {0}}));
}

}  // namespace
