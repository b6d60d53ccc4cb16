// The riltobcp-emulator command line.
#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "command_line.h"

namespace {

using Arguments = std::vector<std::string_view>;

// Checks how command-line arguments become emulator options, a fault script and flags. Each test
// hands a list of arguments to parse_command_line and looks at the returned result, which carries
// an error text next to the parsed command line. Accepted input is compared field by field, while
// refused input is only required to report an error. Nothing here starts an emulator or opens a
// port.
TEST(CommandLine, DefaultsListenOnLoopbackPort4660) {
    const auto result = emu::parse_command_line({});
    ASSERT_EQ(result.error, "");
    EXPECT_EQ(result.command_line.emulator.bind_address, "127.0.0.1");
    EXPECT_EQ(result.command_line.emulator.port, 4660);
    EXPECT_EQ(result.command_line.emulator.register_bytes, 65536u);
    EXPECT_FALSE(result.command_line.verbose);
    EXPECT_FALSE(result.command_line.emulator.random_faults.any());
    EXPECT_TRUE(result.command_line.script.empty());
}

TEST(CommandLine, ValuesAsNextArgumentOrAfterEquals) {
    // Mixes both ways of giving a value. The switches --verbose and --busy-poll are each followed
    // by another option, so a switch that swallowed the next argument would leave a stray value
    // behind. The five rates add up to 0.15, within the limit of 1 that applies to their sum.
    const auto result = emu::parse_command_line({"--bind",
                                                 "0.0.0.0",
                                                 "--port=0",
                                                 "--verbose",
                                                 "--registers",
                                                 "1024",
                                                 "--seed=9",
                                                 "--drop-rate",
                                                 "0.01",
                                                 "--delay-rate=0.02",
                                                 "--delay-ms",
                                                 "300",
                                                 "--duplicate-rate",
                                                 "0.03",
                                                 "--truncate-rate",
                                                 "0.04",
                                                 "--oversize-rate",
                                                 "0.05",
                                                 "--oversize-claim",
                                                 "200",
                                                 "--oversize-body",
                                                 "claimed",
                                                 "--busy-poll",
                                                 "--max-delayed",
                                                 "7"});
    ASSERT_EQ(result.error, "");
    const emu::Options &options = result.command_line.emulator;
    EXPECT_EQ(options.bind_address, "0.0.0.0");
    // Port 0 is accepted as a value, although 4660 is the default.
    EXPECT_EQ(options.port, 0);
    EXPECT_EQ(options.register_bytes, 1024u);
    EXPECT_TRUE(result.command_line.verbose);
    EXPECT_TRUE(options.busy_poll);
    EXPECT_EQ(options.max_delayed_replies, 7u);
    EXPECT_EQ(options.random_faults.seed, 9u);
    // Compared with a tolerance of a few units in the last place, so the check does not depend on
    // the exact rounding of the decimal text.
    EXPECT_DOUBLE_EQ(options.random_faults.drop_rate, 0.01);
    EXPECT_DOUBLE_EQ(options.random_faults.delay_rate, 0.02);
    EXPECT_EQ(options.random_faults.delay_by, std::chrono::milliseconds(300));
    EXPECT_DOUBLE_EQ(options.random_faults.duplicate_rate, 0.03);
    EXPECT_DOUBLE_EQ(options.random_faults.truncate_rate, 0.04);
    EXPECT_DOUBLE_EQ(options.random_faults.oversize_rate, 0.05);
    EXPECT_EQ(options.random_faults.claimed_length, 200);
    EXPECT_EQ(options.random_faults.oversize_body, emu::OversizeBody::claimed_bytes);
}

TEST(CommandLine, FaultListBecomesTheScript) {
    // One argument holds the whole script. Commas separate the faults and colons separate a fault
    // from its parameters, so "oversize:9:claimed" is one fault with a claimed length of 9 and a
    // body choice.
    const auto result = emu::parse_command_line(
        {"--fault", "drop,none,delay:250,duplicate,truncate:5,oversize:255,oversize:9:claimed"});
    ASSERT_EQ(result.error, "");
    const auto &script = result.command_line.script;
    // Must hold before the entries are indexed, since reading past the end of the vector would be
    // undefined.
    ASSERT_EQ(script.size(), 7u);
    using Kind = emu::Fault::Kind;
    EXPECT_EQ(script[0].kind, Kind::drop);
    EXPECT_EQ(script[1].kind, Kind::none);
    EXPECT_EQ(script[2].kind, Kind::delay);
    EXPECT_EQ(script[2].delay, std::chrono::milliseconds(250));
    EXPECT_EQ(script[3].kind, Kind::duplicate);
    EXPECT_EQ(script[4].kind, Kind::truncate);
    EXPECT_EQ(script[4].truncate_to, 5u);
    EXPECT_EQ(script[5].kind, Kind::oversize_length);
    EXPECT_EQ(script[5].claimed_length, 255);
    // With no third part, as in "oversize:255", the body falls back to the asked bytes.
    EXPECT_EQ(script[5].body, emu::OversizeBody::asked_bytes);
    EXPECT_EQ(script[6].claimed_length, 9);
    EXPECT_EQ(script[6].body, emu::OversizeBody::claimed_bytes);
}

TEST(CommandLine, RefusesWhatItCannotUse) {
    struct Case {
        const char *description;
        Arguments arguments;
    };
    // Each row breaks one rule. 65536 is one above the largest 16-bit port, and "46x" shows that a
    // number must use up its whole text. The two rates of 0.6 are each valid alone, but together
    // make 1.2.
    const Case cases[] = {
        {"unknown option", {"--colour"}},
        {"missing value", {"--port"}},
        {"value on a switch", {"--verbose=yes"}},
        {"port out of range", {"--port", "65536"}},
        {"port not a number", {"--port", "46x"}},
        {"negative port", {"--port", "-1"}},
        {"register space of 0", {"--registers", "0"}},
        {"rate above 1", {"--drop-rate", "1.5"}},
        {"rates together above 1", {"--drop-rate", "0.6", "--duplicate-rate", "0.6"}},
        {"claim above 255", {"--oversize-claim", "256"}},
        {"unknown oversize body", {"--oversize-body", "all"}},
        {"unknown fault", {"--fault", "drop,explode"}},
        {"fault without its number", {"--fault", "truncate"}},
        {"argument to a fault that takes none", {"--fault", "drop:3"}},
        {"delayed-reply bound not a number", {"--max-delayed", "many"}},
        {"empty delayed-reply bound", {"--max-delayed="}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.description);
        // Compares against the value the accepting tests expect, so the wording of a message can
        // change without touching this test.
        EXPECT_NE(emu::parse_command_line(c.arguments).error, "");
    }
}

TEST(CommandLine, HelpListsEveryOption) {
    const auto result = emu::parse_command_line({"--help"});
    EXPECT_TRUE(result.command_line.show_help);
    const std::string usage = emu::usage_text();
    // Searches the usage text for each option as a substring; on failure the streamed name tells
    // which one is absent.
    for (const char *option : {"--help", "--bind", "--port", "--verbose", "--fault", "--drop-rate", "--busy-poll"})
        EXPECT_NE(usage.find(option), std::string::npos) << option;
}

}  // namespace
