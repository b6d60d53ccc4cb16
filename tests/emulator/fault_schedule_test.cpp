// The fault schedule: script first, then random rates from a fixed seed.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <vector>

#include "faults.h"

namespace {

using Kind = emu::Fault::Kind;

// Takes the schedule by reference and uses it up: each call carries on where the last one stopped,
// so scripted entries are consumed and the random sequence moves on. The tests below depend on
// that when they draw twice from one schedule. The reply length goes to every call, as it is the
// limit a truncation is measured against.
std::vector<emu::Fault> draw(emu::FaultSchedule &schedule, int count, std::size_t reply_bytes = 12) {
    std::vector<emu::Fault> faults;
    for (int i = 0; i < count; ++i) faults.push_back(schedule.next(reply_bytes));
    return faults;
}

// Five rates of 0.01 add up to 0.05, so about 95 draws in 100 stay faithful. Schedules built from
// this differ only in their seed.
emu::RandomFaults one_percent_each(uint64_t seed) {
    emu::RandomFaults rates;
    rates.seed = seed;
    rates.drop_rate = rates.delay_rate = rates.duplicate_rate = rates.truncate_rate = rates.oversize_rate = 0.01;
    return rates;
}

TEST(FaultSchedule, IdleScheduleAnswersFaithfully) {
    emu::FaultSchedule schedule;
    EXPECT_TRUE(schedule.idle());
    for (const emu::Fault &fault : draw(schedule, 100)) EXPECT_EQ(fault.kind, Kind::none);
}

TEST(FaultSchedule, ScriptGoesFirstInOrderThenRandomRatesResume) {
    emu::RandomFaults rates;
    // A certain drop makes the random part predictable, so the fourth draw below shows exactly
    // when the script ran out.
    rates.drop_rate = 1;  // every request not scripted is dropped
    emu::FaultSchedule schedule(rates);
    schedule.push(emu::Fault::truncate(3));
    // A scripted faithful answer takes up a turn of its own; if it were skipped, the second draw
    // would be the delay.
    schedule.push(emu::Fault::faithful());
    schedule.push(emu::Fault::delay_by(std::chrono::milliseconds(40)));
    EXPECT_EQ(schedule.scripted_pending(), 3u);

    const auto faults = draw(schedule, 4);
    EXPECT_EQ(faults[0].kind, Kind::truncate);
    EXPECT_EQ(faults[0].truncate_to, 3u);
    EXPECT_EQ(faults[1].kind, Kind::none);
    EXPECT_EQ(faults[2].kind, Kind::delay);
    EXPECT_EQ(faults[2].delay, std::chrono::milliseconds(40));
    EXPECT_EQ(faults[3].kind, Kind::drop);
    EXPECT_EQ(schedule.scripted_pending(), 0u);
}

TEST(FaultSchedule, SameSeedGivesSameFaultsAndRestartsOnSetRandom) {
    emu::FaultSchedule first(one_percent_each(42));
    emu::FaultSchedule second(one_percent_each(42));
    const auto a = draw(first, 5000);
    const auto b = draw(second, 5000);
    for (std::size_t i = 0; i < a.size(); ++i) {
        ASSERT_EQ(a[i].kind, b[i].kind) << "request " << i;
        // The kind alone would miss two truncations that cut at different lengths.
        ASSERT_EQ(a[i].truncate_to, b[i].truncate_to) << "request " << i;
    }

    // By now 5000 draws have been taken. Setting the same rates and seed must begin the sequence
    // again, not go on with draw 5001.
    first.set_random(one_percent_each(42));
    const auto again = draw(first, 5000);
    for (std::size_t i = 0; i < a.size(); ++i) ASSERT_EQ(a[i].kind, again[i].kind) << "request " << i;

    emu::FaultSchedule other_seed(one_percent_each(43));
    const auto c = draw(other_seed, 5000);
    std::size_t differences = 0;
    // Each comparison adds 0 or 1. One difference is enough, since most draws are faithful under
    // either seed.
    for (std::size_t i = 0; i < a.size(); ++i) differences += a[i].kind != c[i].kind;
    EXPECT_GT(differences, 0u);
}

TEST(FaultSchedule, RatesAreHonouredAndTruncationStaysShorterThanTheReply) {
    emu::FaultSchedule schedule(one_percent_each(7));
    constexpr int kDraws = 100000;
    constexpr std::size_t kReplyBytes = 12;
    std::map<Kind, int> counts;
    for (const emu::Fault &fault : draw(schedule, kDraws, kReplyBytes)) {
        ++counts[fault.kind];
        if (fault.kind == Kind::truncate) {
            // Strictly less: for a reply of 12 bytes the cut may leave 0 to 11, as 12 would be the
            // whole reply.
            EXPECT_LT(fault.truncate_to, kReplyBytes);
        }
        if (fault.kind == Kind::oversize_length) {
            EXPECT_EQ(fault.claimed_length, 255);
        }
    }
    // 1000 expected of each; the seed is fixed, so this is not a matter of luck.
    for (Kind kind : {Kind::drop, Kind::delay, Kind::duplicate, Kind::truncate, Kind::oversize_length}) {
        SCOPED_TRACE(emu::fault_kind_name(kind));
        // The standard deviation is about 31 (the root of 100000 * 0.01 * 0.99), so a margin of
        // 200 is over six of them.
        EXPECT_GT(counts[kind], 800);
        EXPECT_LT(counts[kind], 1200);
    }
    // Fails if a draw gives a kind outside the six counted here.
    EXPECT_EQ(counts[Kind::none], kDraws - counts[Kind::drop] - counts[Kind::delay] - counts[Kind::duplicate] -
                                      counts[Kind::truncate] - counts[Kind::oversize_length]);
}

TEST(FaultSchedule, RefusesRatesThatCannotBeProbabilities) {
    struct Case {
        const char *description;
        double drop, duplicate;
    };
    const Case cases[] = {
        {"negative", -0.1, 0},
        {"above 1", 1.5, 0},
        {"not a number", std::numeric_limits<double>::quiet_NaN(), 0},
        {"together above 1", 0.6, 0.6},
    };
    // Both ways of refusing are checked: the function that returns a reason and the constructor
    // that throws. In the last case each rate is valid alone, but 0.6 + 0.6 = 1.2.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.description);
        emu::RandomFaults rates;
        rates.drop_rate = c.drop;
        rates.duplicate_rate = c.duplicate;
        EXPECT_NE(emu::invalid_rates_reason(rates), nullptr);
        EXPECT_THROW(emu::FaultSchedule{rates}, std::invalid_argument);
    }
    // A sum of 1 is the inclusive limit: every request gets a fault, and the rates are still
    // accepted.
    emu::RandomFaults exactly_one;
    exactly_one.drop_rate = 0.3;
    exactly_one.duplicate_rate = 0.7;
    EXPECT_EQ(emu::invalid_rates_reason(exactly_one), nullptr);
}

}  // namespace
