// riltobcp-emulator's initial register images (--image, --map) and data-port
// answer (--data-words, --data-count, --data-pattern): how they parse, and
// the program serving what they load, read back with riltobcp-reg.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "command_line.h"
#include "support/child_process.h"
#include "support/running_program.h"
#include "support/unique_fd.h"

namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using Format = emu::RegisterImage::Format;

// Tests the emulator's start-up options at two levels. The first tests call parse_command_line
// directly and compare the parsed fields or the error text. The later ones start the real program
// on ports the kernel picks, learn those ports from the lines it prints, and compare the bytes it
// serves with the maps, images or pattern it was given. EmulatorImages supplies a fresh temporary
// directory for the files such a run loads. The announcement lines must be read before a client
// can be pointed at the emulator.
struct ImageCase {
    const char *description;
    std::vector<std::string_view> arguments;
    std::vector<emu::RegisterImage> images;
};

// An address is split off only at the last '@' and only when a number follows it, so "a@b@0x10" is
// file "a@b" at 0x10, while "dir@x/a.bin" stays one name at address 0. Order matters because
// images that come later overwrite earlier ones when served.
TEST(EmulatorImageOptions, RawImagesTakeAnOptionalAddressAndMapsStayInOrder) {
    const ImageCase cases[] = {
        {"raw image at 0", {"--image", "a.bin"}, {{Format::raw, "a.bin", 0}}},
        {"raw image at a hex address", {"--image=a.bin@0x40"}, {{Format::raw, "a.bin", 0x40}}},
        {"raw image at a decimal address", {"--image", "a.bin@64"}, {{Format::raw, "a.bin", 64}}},
        {"an '@' without a number is part of the name", {"--image", "dir@x/a.bin"}, {{Format::raw, "dir@x/a.bin", 0}}},
        {"the last '@' names the address", {"--image", "a@b@0x10"}, {{Format::raw, "a@b", 0x10}}},
        {"map and images in command-line order",
         {"--map", "regs.map", "--image", "a.bin@0xffffffff"},
         {{Format::map, "regs.map", 0}, {Format::raw, "a.bin", 0xffffffff}}},
    };
    for (const ImageCase &c : cases) {
        // All rows share the same checks, so the trace is what tells which row failed.
        SCOPED_TRACE(c.description);
        const emu::CommandLineResult result = emu::parse_command_line(c.arguments);
        ASSERT_EQ(result.error, "");
        // Checked with ASSERT because the loop below indexes the parsed images by the expected
        // count.
        ASSERT_EQ(result.command_line.images.size(), c.images.size());
        for (std::size_t i = 0; i < c.images.size(); ++i) {
            EXPECT_EQ(result.command_line.images[i].format, c.images[i].format);
            EXPECT_EQ(result.command_line.images[i].path, c.images[i].path);
            EXPECT_EQ(result.command_line.images[i].address, c.images[i].address);
        }
    }
}

// Uses both spellings, "--option value" and "--option=value", and both number bases: 21845 is
// 0x5555. The count is the largest that fits 32 bits.
TEST(EmulatorDataOptions, CountWordsAndPatternGoWithTheDataPort) {
    const emu::CommandLineResult result = emu::parse_command_line(
        {"--data-port", "0", "--data-words", "3", "--data-count=0xffffffff", "--data-pattern", "0xaaaa,21845,0"});
    ASSERT_EQ(result.error, "");
    EXPECT_EQ(result.command_line.data_words, 3u);
    EXPECT_EQ(result.command_line.data_count, 0xffffffffu);
    EXPECT_THAT(result.command_line.data_pattern, ElementsAre(0xaaaa, 0x5555, 0));
    EXPECT_EQ(result.command_line.data_idle_timeout, std::nullopt);  // the data port's default
    // Without the option the field is nullopt, as checked above; with it the number is taken as
    // milliseconds.
    EXPECT_EQ(emu::parse_command_line({"--data-port", "0", "--data-idle-ms", "250"}).command_line.data_idle_timeout,
              std::chrono::milliseconds(250));
}

// error is the complete message, compared for equality.
struct RefusedCase {
    const char *description;
    std::vector<std::string_view> arguments;
    const char *error;
};

TEST(EmulatorDataOptions, RefusesWhatTheyCannotMean) {
    // The numeric rows sit just past the limit: 0x10000 is one more than a 16-bit word holds, and
    // 0x100000000 one more than a 32-bit count holds. An idle time-out of 0 is refused, not taken
    // as "no time-out". For a bad list or image the message repeats the whole argument, as in
    // "1,,2", not just the faulty part.
    const RefusedCase cases[] = {
        {"a word above 16 bits",
         {"--data-port", "0", "--data-pattern", "0x10000"},
         "bad value for --data-pattern: 0x10000"},
        {"an empty word", {"--data-port", "0", "--data-pattern", "1,,2"}, "bad value for --data-pattern: 1,,2"},
        {"a count above 32 bits",
         {"--data-port", "0", "--data-count", "0x100000000"},
         "bad value for --data-count: 0x100000000"},
        {"data options without the data port",
         {"--data-words", "3"},
         "--data-words, --data-count, --data-pattern and --data-idle-ms need --data-port"},
        {"an idle time-out without the data port",
         {"--data-idle-ms", "100"},
         "--data-words, --data-count, --data-pattern and --data-idle-ms need --data-port"},
        {"an idle time-out of 0", {"--data-port", "0", "--data-idle-ms", "0"}, "bad value for --data-idle-ms: 0"},
        {"an empty idle time-out", {"--data-port", "0", "--data-idle-ms="}, "bad value for --data-idle-ms: "},
        {"an image without a file name", {"--image", "@0x10"}, "bad value for --image: @0x10"},
    };
    for (const RefusedCase &c : cases) {
        SCOPED_TRACE(c.description);
        EXPECT_EQ(emu::parse_command_line(c.arguments).error, c.error);
    }
}

uint16_t port_after(const std::string &line, const std::string &prefix) {
    // With a start position of 0, rfind can match only at the beginning, which makes this a
    // starts-with test.
    if (line.rfind(prefix, 0) != 0) return 0;
    // stoi throws when no digit follows the prefix, which fails the test with an exception.
    return static_cast<uint16_t>(std::stoi(line.substr(prefix.size())));
}

// Gives each test its own directory under /tmp. Files must be made through file(), which records
// them: TearDown removes just those, and rmdir succeeds only on an empty directory.
class EmulatorImages : public testing::Test {
protected:
    void SetUp() override {
        // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the
        // X's.
        char directory[] = "/tmp/riltobcp-emulator-images-XXXXXX";
        ASSERT_NE(::mkdtemp(directory), nullptr);
        directory_ = directory;
    }
    void TearDown() override {
        for (const std::string &file : files_) std::remove(file.c_str());
        ::rmdir(directory_.c_str());
    }
    std::string file(const std::string &name, const std::string &contents) {
        const std::string path = directory_ + "/" + name;
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before a program is given the path.
        std::ofstream(path, std::ios::binary) << contents;
        files_.push_back(path);
        return path;
    }
    // Runs riltobcp-reg to its end and returns what it printed, so the emulator is read through a
    // separate client program.
    static test_support::ProgramRun tool(std::vector<std::string> arguments) {
        return test_support::run_program(RILTOBCP_REG_PROGRAM, arguments);
    }

    std::string directory_;
    std::vector<std::string> files_;
};

TEST_F(EmulatorImages, ServesMapValuesAndRawImagesLaterOnesOverEarlierOnes) {
    // Big-endian, threshold's 0x0123 puts 01 at 0x10 and 23 at 0x11; mode follows at 0x12.
    const std::string map = file("regs.map",
                                 "threshold 0x0010 2 rw = 0x0123\n"
                                 "mode      0x0012 1 rw\n"  // no value: stays 0
                                 "key       0x0100 9 r  = 010203040506070809\n");
    const std::string image = file("image.bin", "ABCD");
    // The raw image overwrites the low byte of threshold and mode.
    test_support::RunningProgram emulator(RILTOBCP_EMULATOR_PROGRAM,
                                          {"--port", "0", "--map", map, "--image", image + "@0x11"});
    // Port 0 lets the kernel choose, so parallel test runs do not fight over a number; the
    // announcement is the only place to learn it.
    const uint16_t port = port_after(emulator.read_line(), "listening udp 127.0.0.1:");
    ASSERT_NE(port, 0);
    const std::string port_text = std::to_string(port);

    // Covers 0x10 to 0x15: threshold's high byte 01, then "ABCD" at 0x11 to 0x14, then one byte
    // nothing has set.
    const test_support::ProgramRun dump = tool({"--port", port_text, "read", "--raw", "0x10", "6"});
    // The literal is split because "\x01ABCD" would read A to D as more hex digits. The length 6
    // is given because the data ends in a zero byte, which would otherwise be dropped.
    EXPECT_EQ(dump.out, std::string("\x01"
                                    "ABCD\x00",
                                    6));
    const test_support::ProgramRun key = tool({"--port", port_text, "--map", map, "get", "key"});
    EXPECT_EQ(key.out, "key = 01 02 03 04 05 06 07 08 09\n");
    EXPECT_EQ(WEXITSTATUS(emulator.stop()), 0);
}

// Shows how values combine in memory. Gain 3 in bits 7..4 is 0x30, so ctrl's 0x8000 becomes
// 0x8030. With frac=4 the value -12.5 is stored as -12.5 * 16 = -200, which is 0xff38 in 16 bits.
// The four thr elements of one byte lie 2 apart, at 8, 10, 12 and 14, with zero bytes between
// them.
TEST_F(EmulatorImages, ServesTheInitialValuesOfFieldsArraysAndScaledRegisters) {
    const std::string map = file("module.map",
                                 "ctrl      0x0000 2 rw = 0x8000\n"
                                 "ctrl.gain 7..4      = 3\n"  // into ctrl's own value
                                 "status    0x0002 1 r\n"
                                 "status.ready 0      = 1\n"  // into 0: the line gives none
                                 "temp      0x0004 2 r signed frac=4 = -12.5\n"
                                 "thr       0x0008 1 rw count=4 stride=2 = 1,2,3,4\n"
                                 "dac       0x0010 2 rw count=2 = 0x0102\n");
    test_support::RunningProgram emulator(RILTOBCP_EMULATOR_PROGRAM, {"--port", "0", "--map", map});
    const uint16_t port = port_after(emulator.read_line(), "listening udp 127.0.0.1:");
    ASSERT_NE(port, 0);
    // 20 bytes reach exactly to the end of dac, whose two 2-byte elements start at 0x10.
    const test_support::ProgramRun dump = tool({"--port", std::to_string(port), "read", "--raw", "0", "20"});
    EXPECT_EQ(dump.out, std::string("\x80\x30"  // [0:2) ctrl with gain 3
                                    "\x01\x00"  // [2:3) status.ready, [3] nothing
                                    "\xff\x38"  // [4:6) -12.5 in 1/16
                                    "\x00\x00"
                                    "\x01\x00\x02\x00\x03\x00\x04\x00"  // [8:16) one a stride
                                    "\x01\x02\x01\x02",                 // [16:20) one value for both
                                    20));
    EXPECT_EQ(WEXITSTATUS(emulator.stop()), 0);
}

TEST_F(EmulatorImages, AMapThatDoesNotParseOrAnImageThatDoesNotFitStopsTheProgram) {
    const std::string bad_map = file("bad.map", "ok 0 1 rw\nbig 0 300 rw\n");
    // 17 bytes at address 16 would end at 33, one past the 32 registers asked for below.
    const std::string image = file("image.bin", std::string(17, 'x'));
    const struct {
        const char *description;
        std::vector<std::string> arguments;
        std::string error;
    } cases[] = {
        {"bad map line",
         {"--port", "0", "--map", bad_map},
         "riltobcp-emulator: " + bad_map + ":2: size 300 out of range 1..255\n"},
        {"image past the register space",
         {"--port", "0", "--registers", "32", "--image", image + "@16"},
         "riltobcp-emulator: image " + image + ": 17 bytes at 0x10 do not fit the register space of 32 bytes"},
        {"unreadable image",
         {"--port", "0", "--image", directory_ + "/missing.bin"},
         "riltobcp-emulator: image " + directory_ + "/missing.bin: cannot open: No such file or directory\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.description);
        const test_support::ProgramRun run = test_support::run_program(RILTOBCP_EMULATOR_PROGRAM, c.arguments);
        EXPECT_EQ(run.exit_status, 2);
        // Only a substring is looked for, so stderr may hold more text around the message.
        EXPECT_THAT(run.err, HasSubstr(c.error));
        EXPECT_EQ(run.out, "");  // it never announced itself
    }
}

// The announced count and the number of words sent are independent: the answer announces
// 0x11223344 but carries 3 words, so it is 4 + 3 * 2 = 10 bytes long.
TEST(EmulatorDataPortAnswer, SendsTheAnnouncedCountThenTheWordsOfThePattern) {
    test_support::RunningProgram emulator(RILTOBCP_EMULATOR_PROGRAM,
                                          {"--port", "0", "--data-port", "0", "--data-words", "3", "--data-count",
                                           "0x11223344", "--data-pattern", "0xaaaa,0x5555"});
    // The UDP line comes first and the TCP line second, so the two reads cannot be swapped.
    ASSERT_NE(port_after(emulator.read_line(), "listening udp 127.0.0.1:"), 0);
    const uint16_t data_port = port_after(emulator.read_line(), "listening tcp 127.0.0.1:");
    ASSERT_NE(data_port, 0);

    test_support::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(data_port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    const std::array<uint8_t, 8> request = {0xA3, 0, 0, 0, 0, 0, 0, 0x28};
    ASSERT_EQ(::send(client.get(), request.data(), request.size(), 0), 8);

    std::array<uint8_t, 10> answer{};
    std::size_t received = 0;
    // TCP keeps no message boundaries, so one recv may return only part of the 10 bytes.
    while (received < answer.size()) {
        const ssize_t n = ::recv(client.get(), answer.data() + received, answer.size() - received, 0);
        // 0 means the emulator closed early and -1 an error; stopping here keeps the loop from
        // spinning without progress.
        ASSERT_GT(n, 0);
        received += static_cast<std::size_t>(n);
    }
    EXPECT_THAT(answer, ElementsAre(0x11, 0x22, 0x33, 0x44,  // [0:4) announced count, big-endian
                                    0xaa, 0xaa, 0x55, 0x55,  // [4:8) words 0 and 1
                                    0xaa, 0xaa));            // [8:10) word 2: the pattern again
    // Ends the connection before SIGTERM, so the emulator stops with no client of this test
    // attached.
    client.reset();
    EXPECT_EQ(WEXITSTATUS(emulator.stop()), 0);
}

}  // namespace
