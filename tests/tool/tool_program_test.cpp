// riltobcp-reg end to end: the real program, run as a child process, against
// the emulator running in this test process on an ephemeral loopback port.
// One table of command lines with the output and exit status each must give.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emulator.h"
#include "support/child_process.h"
#include "support/running_program.h"

namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;

// The names and sizes serve particular cases: "th" begins both threshold and thermal and is
// ambiguous, "thr" and "stat" each fit one name, control cannot be read, and key has 16 bytes, too
// many for a numeric value. thermal follows threshold directly, so a write of threshold that runs
// one byte too far shows up in it.
const char *const kMap =
    "# the emulated module\n"
    "threshold 0x0010 2  rw\n"
    "thermal   0x0012 1  r\n"
    "status    0x0020 4  r\n"
    "control   0x0030 1  w\n"
    "key       0x0100 16 rw\n";

const char *const kBadMap =
    "threshold 0x0010 2 rw\n"
    "huge      0x0020 300 rw\n";

// Registers as the emulator starts for every case.
struct Preload {
    // Bus address of bytes[0]; the others follow at consecutive addresses.
    uint32_t address;
    std::vector<uint8_t> bytes;
};
// The values are small and differ from byte to byte, so a swapped order shows: threshold would
// read 0x0201 instead of 0x0102. Cases that expect a refusal compare with {1, 2} to prove that
// nothing was written.
const Preload kPreload[] = {
    {0x10, {0x01, 0x02, 0x03, 0x04}},  // threshold = 0x0102, thermal = 0x03
    {0x20, {0x00, 0x00, 0x00, 0x2a}},  // status = 42
};

// One row of the table: what to run, how the emulator is to misbehave, and what must come out.
// Both the arguments and err_contains go through expand(), but the expected stdout is compared as
// it stands, so a placeholder has no effect there.
struct ToolCase {
    const char *description;
    // {port}: the emulator's, {dead_port}: nothing listens, {map} / {bad_map}: the map files
    std::vector<std::string> arguments;
    // Once these are used up, or when there are none, requests are answered normally.
    std::vector<emu::Fault> faults;  // for the first requests, in order
    int exit_status;
    // An empty string here is not the same as std::nullopt: "" demands that nothing at all is
    // printed, while std::nullopt hands over to out_contains.
    std::optional<std::string> out;          // the whole stdout, when given
    std::string out_contains;                // else a part of it ("" : anything)
    std::string err_contains;                // "" : stderr must be empty
    // With std::nullopt the registers are not looked at. It is given for writes that must arrive
    // and also for refused ones that must leave the old value.
    std::optional<Preload> registers_after;  // what the emulator must hold afterwards
};

// The map files are written once for the suite, since no test changes them. The emulator and the
// dead port are replaced more often: by SetUp() for each test and by check() for each row of the
// table.
class ToolProgram : public testing::Test {
protected:
    static void SetUpTestSuite() {
        char directory[] = "/tmp/riltobcp-reg-test-XXXXXX";
        // mkdtemp() fills in the X's in the array itself, so directory has its final name only
        // after this call. map_path() and bad_map_path() are built from directory_, which is why
        // it is set before the files are written.
        ASSERT_NE(::mkdtemp(directory), nullptr);
        directory_ = directory;
        write_file(map_path(), kMap);
        write_file(bad_map_path(), kBadMap);
    }

    static void TearDownTestSuite() {
        // The directory has to be empty before rmdir() can remove it.
        std::remove(map_path().c_str());
        std::remove(bad_map_path().c_str());
        ::rmdir(directory_.c_str());
    }

    // Gives tests that do not use check() an emulator too; check() starts yet another one for its
    // row.
    void SetUp() override { start_emulator(); }

    // A fresh emulator with the preloaded registers, and a fresh dead port.
    void start_emulator() {
        // Ends the old emulator before the new one is made, so the two never run side by side.
        // Unused faults, counters and register contents of the previous case go with it.
        emulator_.reset();
        emulator_ = std::make_unique<emu::Emulator>();
        for (const Preload &preload : kPreload) emulator_->load(preload.address, preload.bytes);
        // Chosen after the emulator has its port. In the other order the emulator could be given
        // the very number that was just found to have no listener, and the cases for a dead port
        // would get an answer.
        dead_port_ = test_support::udp_port_without_listener();
    }

    static std::string map_path() { return directory_ + "/regs.map"; }
    static std::string bad_map_path() { return directory_ + "/bad.map"; }

    // ASSERT_TRUE needs a function that returns void, and on failure it leaves only this function.
    static void write_file(const std::string &path, const std::string &text) {
        std::ofstream file(path);
        file << text;
        ASSERT_TRUE(file.good());
    }

    std::string expand(std::string text) const {
        // The braces keep the names apart: "{port}" does not occur inside "{dead_port}", nor
        // "{map}" inside "{bad_map}", so the order of the entries does not matter.
        const std::pair<std::string, std::string> placeholders[] = {
            {"{port}", std::to_string(emulator_->port())},
            {"{dead_port}", std::to_string(dead_port_)},
            {"{map}", map_path()},
            {"{bad_map}", bad_map_path()},
        };
        // Replaces each placeholder wherever it occurs, searching again from the start after a
        // replacement. A value that contained its own placeholder would therefore keep this loop
        // going for ever; port numbers and the paths used here do not.
        for (const auto &[placeholder, value] : placeholders)
            for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder))
                text.replace(at, placeholder.size(), value);
        return text;
    }

    // The placeholders are filled in at the moment of the call, so the ports are those of the
    // emulator running now. The command goes to the program as separate arguments without a shell,
    // so blanks and empty strings in the tables arrive as written.
    test_support::ProgramRun run(const std::vector<std::string> &arguments) const {
        std::vector<std::string> expanded;
        for (const std::string &argument : arguments) expanded.push_back(expand(argument));
        return test_support::run_program(RILTOBCP_REG_PROGRAM, expanded);
    }

    // The order matters: the emulator is replaced first, then gets its faults, and only then are
    // the arguments expanded with its port.
    void check(const ToolCase &c) {
        start_emulator();
        for (const emu::Fault &fault : c.faults) emulator_->script(fault);
        const test_support::ProgramRun result = run(c.arguments);
        // A program killed by a signal has no exit status to compare. The ASSERT leaves check()
        // but not the test, so the loop over the table goes on with the next row.
        ASSERT_TRUE(result.exited) << "ended by signal " << result.signal << "\n" << result.err;
        EXPECT_EQ(result.exit_status, c.exit_status) << result.err;
        // The table's two ways to give stdout: the whole text, or only a part of it. Searching for
        // the empty string always succeeds, so a row with neither accepts anything.
        if (c.out) {
            EXPECT_EQ(result.out, *c.out);
        } else {
            EXPECT_THAT(result.out, HasSubstr(c.out_contains));
        }
        // An expected error is only a part of stderr, so the newline check below adds what the
        // search cannot see: the first newline has to be the last character. A second line, or a
        // missing line end, fails it.
        if (c.err_contains.empty()) {
            EXPECT_EQ(result.err, "");
        } else {
            EXPECT_THAT(result.err, HasSubstr(expand(c.err_contains)));
            // Every failure is exactly one line.
            EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
        }
        // Read through peek() in this process, without a request to the emulator that could use up
        // a fault.
        if (c.registers_after) {
            EXPECT_THAT(emulator_->peek(c.registers_after->address, c.registers_after->bytes.size()),
                        ElementsAreArray(c.registers_after->bytes));
        }
    }

    static std::string directory_;
    std::unique_ptr<emu::Emulator> emulator_;
    // A port number on which nothing listens; 0 until start_emulator() has picked one.
    uint16_t dead_port_ = 0;
};

std::string ToolProgram::directory_;

// The blank after 04, twelve empty three-character columns and the gap between the groups of eight.
const std::string kHexDumpOfFour = "00000010  01 02 03 04" + std::string(1 + 12 * 3 + 1, ' ') + " |....|\n";

// Success is 0, a module failure 1, a usage error 2 and a time-out 3. Usage errors are expected
// with the real port in their text, yet most are about input that can be judged without the
// module. The list row goes to the dead port, so it can succeed only if no request is made.
TEST_F(ToolProgram, CommandLinesGiveTheirOutputAndExitStatus) {
    // Some numbers behind the rows: setting threshold to 0x0123 must leave the 0x03 of thermal
    // next to it. 70000 is above the 65535 that two bytes hold. A read of 600 bytes is cut into
    // 255, 255 and 90, so the second transaction starts at 0x10 + 255 = 0x10f, the address the
    // time-out message has to name. Replies for another address or length are ignored and end in a
    // time-out with status 3, not in a failure with status 1.
    const std::vector<ToolCase> cases = {
        // ---- raw access ----
        {"read shows an address-labelled hex dump",
         {"--port", "{port}", "read", "0x10", "4"},
         {},
         0,
         kHexDumpOfFour,
         "",
         "",
         std::nullopt},
        {"global options may follow the command",
         {"read", "0x10", "4", "--port", "{port}"},
         {},
         0,
         kHexDumpOfFour,
         "",
         "",
         std::nullopt},
        {"read --raw writes the bytes themselves",
         {"--port", "{port}", "read", "--raw", "16", "4"},
         {},
         0,
         std::string("\x01\x02\x03\x04", 4),
         "",
         "",
         std::nullopt},
        {"write takes bytes apart in several arguments",
         {"--port", "{port}", "write", "0x40", "01", "02", "0a", "FF"},
         {},
         0,
         "",
         "",
         "",
         Preload{0x40, {0x01, 0x02, 0x0a, 0xff}}},
        {"write takes packed bytes in one argument",
         {"--port", "{port}", "write", "0x40", "0102 0304"},
         {},
         0,
         "",
         "",
         "",
         Preload{0x40, {0x01, 0x02, 0x03, 0x04}}},
        {"--trace shows the library's trace",
         {"--port", "{port}", "--trace", "read", "0x10", "4"},
         {},
         0,
         std::nullopt,
         "riltobcp_read_registers:success",
         "",
         std::nullopt},
        {"--spin-cap 0 reads the same without spinning",
         {"--port", "{port}", "--spin-cap", "0", "read", "0x10", "4"},
         {},
         0,
         kHexDumpOfFour,
         "",
         "",
         std::nullopt},
        {"--spin-cap above the largest cap",
         {"--port", "{port}", "--spin-cap", "5000", "read", "0x10", "4"},
         {},
         2,
         "",
         "",
         "--spin-cap",
         std::nullopt},

        // ---- named access ----
        {"get shows the value big-endian, hex and decimal",
         {"--port", "{port}", "--map", "{map}", "get", "threshold"},
         {},
         0,
         "threshold = 0x0102 (258)\n",
         "",
         "",
         std::nullopt},
        {"get takes a unique abbreviation",
         {"--port", "{port}", "--map", "{map}", "get", "stat"},
         {},
         0,
         "status = 0x0000002a (42)\n",
         "",
         "",
         std::nullopt},
        {"set off port 4660 writes big-endian through the library",
         {"--port", "{port}", "--map", "{map}", "set", "thr", "0x0123"},
         {},
         0,
         "",
         "",
         "",
         Preload{0x10, {0x01, 0x23, 0x03}}},
        {"set of a register above 8 bytes takes hex bytes",
         {"--port", "{port}", "--map", "{map}", "set", "key", "00112233445566778899aabbccddeeff"},
         {},
         0,
         "",
         "",
         "",
         Preload{0x100,
                 {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}}},
        {"set of a write-only register",
         {"--port", "{port}", "--map", "{map}", "set", "control", "255"},
         {},
         0,
         "",
         "",
         "",
         Preload{0x30, {0xff}}},
        {"list shows the map without touching the module",
         {"--port", "{dead_port}", "--map", "{map}", "list"},
         {},
         0,
         "name       address     size  access\n"
         "threshold  0x00000010     2  rw\n"
         "thermal    0x00000012     1  r\n"
         "status     0x00000020     4  r\n"
         "control    0x00000030     1  w\n"
         "key        0x00000100    16  rw\n",
         "",
         "",
         std::nullopt},
        {"--help documents the commands and exit statuses",
         {"--help"},
         {},
         0,
         std::nullopt,
         "3  time-out",
         "",
         std::nullopt},
        {"each command's --help has an example",
         {"set", "--help"},
         {},
         0,
         std::nullopt,
         "Example: riltobcp-reg --map regs.map set threshold 0x0123",
         "",
         std::nullopt},

        // ---- usage errors: 2 ----
        {"a bad map line names file, line and reason",
         {"--port", "{port}", "--map", "{bad_map}", "get", "threshold"},
         {},
         2,
         "",
         "",
         "riltobcp-reg: {bad_map}:2: size 300 out of range 1..255\n",
         std::nullopt},
        {"a map that never ends is refused, not read",
         {"--map", "/dev/zero", "list"},
         {},
         2,
         "",
         "",
         "riltobcp-reg: /dev/zero: is not a regular file (a device, pipe or socket), not a register map\n",
         std::nullopt},
        {"an unknown register",
         {"--port", "{port}", "--map", "{map}", "get", "nope"},
         {},
         2,
         "",
         "",
         "riltobcp-reg: 127.0.0.1:{port}: unknown register 'nope' (not in {map})\n",
         std::nullopt},
        {"an ambiguous abbreviation lists what it begins",
         {"--port", "{port}", "--map", "{map}", "set", "th", "1"},
         {},
         2,
         "",
         "",
         "127.0.0.1:{port}: ambiguous abbreviation 'th' in {map}: threshold, thermal\n",
         Preload{0x10, {1, 2}}},
        {"a value too wide for the register",
         {"--port", "{port}", "--map", "{map}", "set", "threshold", "70000"},
         {},
         2,
         "",
         "",
         "127.0.0.1:{port}: set threshold (2 bytes at 0x00000010): value 70000 too wide for 2 bytes\n",
         Preload{0x10, {1, 2}}},
        {"a value that is not a whole number",
         {"--port", "{port}", "--map", "{map}", "set", "threshold", "12abc"},
         {},
         2,
         "",
         "",
         "value '12abc' is not a number",
         Preload{0x10, {1, 2}}},
        {"set of a read-only register",
         {"--port", "{port}", "--map", "{map}", "set", "status", "1"},
         {},
         2,
         "",
         "",
         "set status (4 bytes at 0x00000020): register is read-only",
         std::nullopt},
        {"get of a write-only register",
         {"--port", "{port}", "--map", "{map}", "get", "control"},
         {},
         2,
         "",
         "",
         "get control (1 byte at 0x00000030): register is write-only",
         std::nullopt},
        {"get without a map",
         {"--port", "{port}", "get", "threshold"},
         {},
         2,
         "",
         "",
         "riltobcp-reg: get needs a register map: --map FILE\n",
         std::nullopt},
        {"bad hex",
         {"--port", "{port}", "write", "0x40", "01", "0g"},
         {},
         2,
         "",
         "",
         "127.0.0.1:{port}: write at 0x00000040: bad hex '01 0g': 'g' at character 5 is not a hex digit\n",
         std::nullopt},
        {"a read length out of range",
         {"--port", "{port}", "read", "0x10", "65537"},
         {},
         2,
         "",
         "",
         "127.0.0.1:{port}: read at 0x00000010: length 65537 out of range 1..65536\n",
         std::nullopt},
        {"a read of 0 bytes",
         {"--port", "{port}", "read", "0x10", "0"},
         {},
         2,
         "",
         "",
         "length 0 out of range",
         std::nullopt},
        {"a block past the last bus address",
         {"--port", "{port}", "write", "0xffffffff", "0102"},
         {},
         2,
         "",
         "",
         "2 bytes at 0xffffffff run past address 0xffffffff",
         std::nullopt},
        {"a bad address",
         {"--port", "{port}", "read", "-1", "4"},
         {},
         2,
         "",
         "",
         "read: address '-1' is not a number in 0..0xffffffff",
         std::nullopt},
        {"a module address that is not IPv4",
         {"--ip", "localhost", "read", "0", "1"},
         {},
         2,
         "",
         "",
         "riltobcp-reg: module address 'localhost' is not a dotted IPv4 address\n",
         std::nullopt},
        {"a parse error from the command-line parser",
         {"frobnicate"},
         {},
         2,
         "",
         "",
         "(see riltobcp-reg --help)\n",
         std::nullopt},
        {"a port out of range", {"--port", "70000", "read", "0", "1"}, {}, 2, "", "", "--port", std::nullopt},

        // ---- time-outs: 3 ----
        {"a read that gets no reply",
         {"--port", "{port}", "--timeout", "0.2", "read", "0x10", "4"},
         {emu::Fault::drop()},
         3,
         "",
         "",
         "riltobcp-reg: 127.0.0.1:{port}: read of 4 bytes at 0x00000010: time-out after 0.2 s\n",
         std::nullopt},
        {"a split read names the transaction that timed out",
         {"--port", "{port}", "--timeout", "0.2", "read", "0x10", "600"},
         {emu::Fault::faithful(), emu::Fault::drop()},
         3,
         "",
         "",
         "read of 600 bytes at 0x00000010: time-out after 0.2 s (in the transaction of 255 bytes at 0x0000010f)\n",
         std::nullopt},
        {"a get that gets no reply",
         {"--port", "{port}", "--timeout", "0.2", "--map", "{map}", "get", "threshold"},
         {emu::Fault::drop()},
         3,
         "",
         "",
         "get threshold (2 bytes at 0x00000010): time-out after 0.2 s\n",
         std::nullopt},
        {"a set that gets no reply",
         {"--port", "{port}", "--timeout", "0.2", "--map", "{map}", "set", "thr", "7"},
         {emu::Fault::drop()},
         3,
         "",
         "",
         "set threshold (2 bytes at 0x00000010): time-out after 0.2 s\n",
         std::nullopt},

        // ---- module failures: 1 ----
        {"nothing listens on the port",
         {"--port", "{dead_port}", "--timeout", "5", "read", "0x10", "4"},
         {},
         1,
         "",
         "",
         "127.0.0.1:{dead_port}: read of 4 bytes at 0x00000010: socket error (status -1)",
         std::nullopt},
        {"a short read reply is refused, not shown",
         {"--port", "{port}", "read", "0x10", "4"},
         {emu::Fault::truncate(10)},
         1,
         "",
         "",
         "read of 4 bytes at 0x00000010: short reply: 10 of 12 bytes\n",
         std::nullopt},
        // A reply that is not the request's is passed over, never taken.
        {"a reply for another address is passed over",
         {"--port", "{port}", "--timeout", "0.2", "read", "0x10", "2"},
         {emu::Fault::replace_with({0xFF, 0xC0, 0x01, 0x02,  // [0:4) type, command, id, length
                                    0x00, 0x00, 0x00, 0x20,  // [4:8) address 0x20, not 0x10
                                    0xaa, 0xbb})},           // [8:10) data
         3,
         "",
         "",
         "read of 2 bytes at 0x00000010: time-out after 0.2 s\n",
         std::nullopt},
        {"a reply whose length field claims more is passed over",
         {"--port", "{port}", "--timeout", "0.2", "read", "0x10", "4"},
         {emu::Fault::oversize_length(255, emu::OversizeBody::asked_bytes)},
         3,
         "",
         "",
         "read of 4 bytes at 0x00000010: time-out after 0.2 s\n",
         std::nullopt},
        {"a write reply for another length is passed over",
         {"--port", "{port}", "--timeout", "0.2", "write", "0x10", "0102"},
         {emu::Fault::replace_with({0xFF, 0x80, 0x01, 0x01, 0x00, 0x00, 0x00, 0x10})},
         3,
         "",
         "",
         "write of 2 bytes at 0x00000010: time-out after 0.2 s\n",
         std::nullopt},
    };
    for (const ToolCase &c : cases) {
        // Names the row in a failure message, as the checks sit in check() and have the same line
        // for all rows.
        SCOPED_TRACE(c.description);
        check(c);
    }
}

// The length field is one byte, so a longer read has to be split: 1000 = 3 * 255 + 235. The parts
// must follow each other without gap or overlap, at 0x1000, 0x10ff, 0x11fe and 0x12fd, and come
// out joined in order.
TEST_F(ToolProgram, AReadOf1000BytesGoesOutAsFourTransactionsOfAtMost255) {
    std::vector<uint8_t> image(1000);
    // The pattern repeats after 256 bytes, not after 255, so neighbouring transactions carry
    // different data and a part that is swapped, repeated or shifted by one byte changes the
    // result.
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7);
    emulator_->load(0x1000, image);
    // Leaves only the requests of the run below for the comparison at the end.
    emulator_->clear_request_log();

    const test_support::ProgramRun result = run({"--port", "{port}", "read", "--raw", "0x1000", "1000"});

    EXPECT_EQ(result.exit_status, 0) << result.err;
    // The expected string is built from a range and not from a C string, because the image has
    // zero bytes, the first of them at index 0.
    EXPECT_EQ(result.out, std::string(image.begin(), image.end()));
    EXPECT_EQ(emulator_->counters().reads_served, 4u);
    std::vector<std::pair<uint32_t, uint8_t>> requests;  // address, length
    for (const emu::LoggedRequest &request : emulator_->request_log()) {
        // A read request is the 8-byte header and nothing more. The ASSERT also keeps the indexing
        // below within the request.
        ASSERT_EQ(request.bytes.size(), 8u);
        // Bytes 4..7 are the address with the most significant byte first: 00 00 10 ff gives
        // 0x10ff.
        const uint32_t address = uint32_t{request.bytes[4]} << 24 | uint32_t{request.bytes[5]} << 16 |
                                 uint32_t{request.bytes[6]} << 8 | request.bytes[7];
        requests.emplace_back(address, request.bytes[3]);
    }
    // ElementsAre also compares the order and the number of requests, so a repeated or an extra
    // read fails here even when the data came out right.
    EXPECT_THAT(requests, ElementsAre(std::pair{0x1000u, uint8_t{255}}, std::pair{0x10ffu, uint8_t{255}},
                                      std::pair{0x11feu, uint8_t{255}}, std::pair{0x12fdu, uint8_t{235}}));
}

// 600 bytes make transactions of 255, 255 and 90. The data goes in as one argument of 1200 hex
// digits, and the result is taken from the emulator's registers rather than through the tool, so
// an error shared by its read and its write cannot cancel out.
TEST_F(ToolProgram, AWriteOf600BytesGoesOutAsThreeTransactionsAndReadsBackInOne) {
    std::string hex;
    std::vector<uint8_t> bytes(600);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Counts down from 255 to 0 and starts again at index 256, so each byte value occurs, 0x00
        // and 0xff included.
        bytes[i] = static_cast<uint8_t>(255 - i % 256);
        // Two hex digits and the terminating zero. The %02x keeps the leading zero of values below
        // 16, without which the digits after it would pair up wrongly.
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", unsigned{bytes[i]});
        hex += pair;
    }
    const test_support::ProgramRun result = run({"--port", "{port}", "write", "0x2000", hex});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(emulator_->counters().writes_served, 3u);
    EXPECT_THAT(emulator_->peek(0x2000, bytes.size()), ElementsAreArray(bytes));
}

// ---- failures say what happened, and what cannot be used is refused ----

struct FailureCase {
    // Also the name of the generated test, so it has to be unique and free of blanks and
    // punctuation.
    const char *name;
    std::vector<std::string> arguments;  // placeholders as in ToolCase
    std::vector<emu::Fault> faults;
    int exit_status;
    // Compared in full after expand(), final newline included, unlike err_contains in ToolCase,
    // for which a part is enough.
    std::string err;  // the whole stderr
};

// Found by GoogleTest through the argument's namespace, so it has to stay in the same namespace as
// FailureCase. Without it a failing case would be shown as raw bytes.
void PrintTo(const FailureCase &c, std::ostream *out) { *out << c.name; }

// Takes over the emulator, the map files and the placeholders from ToolProgram. Each case is a
// test of its own, so SetUp() has already started a fresh emulator for it.
class ToolFailures : public ToolProgram, public testing::WithParamInterface<FailureCase> {};

TEST_P(ToolFailures, AreOneLineWithTheirExitStatus) {
    const FailureCase &c = GetParam();
    // The emulator is the one from SetUp(); nothing may replace it between here and the run, or
    // the faults would be lost.
    for (const emu::Fault &fault : c.faults) emulator_->script(fault);
    const test_support::ProgramRun result = run(c.arguments);
    ASSERT_TRUE(result.exited) << "ended by signal " << result.signal;
    EXPECT_EQ(result.exit_status, c.exit_status);
    EXPECT_EQ(result.err, expand(c.err));
    // A command that fails prints nothing on stdout, not even the part of the data that did
    // arrive, so a script cannot mistake it for a result.
    EXPECT_EQ(result.out, "");
}

// The truncated replies lie on both sides of the 8-byte header. With 0, 4 or 7 bytes a reply
// cannot be matched to the request and the wait runs out, status 3. With 10 bytes the header is
// whole and 2 of the 4 data bytes are there, status 1. The time-out 1e-50 is above 0 as a double
// but becomes 0 as a float. Negative values are written as --timeout=-1, so that the minus sign
// cannot be taken for the start of another option.
INSTANTIATE_TEST_SUITE_P(
    ToolProgram, ToolFailures,
    testing::Values(
        // The socket layer's own reason, not a guess.
        FailureCase{"NothingListensGivesTheSystemsReason",
                    {"--port", "{dead_port}", "--timeout", "5", "read", "0x10", "4"},
                    {},
                    1,
                    "riltobcp-reg: 127.0.0.1:{dead_port}: read of 4 bytes at 0x00000010: socket error (status -1): "
                    "Connection refused\n"},
        FailureCase{"NothingListensForAWrite",
                    {"--port", "{dead_port}", "--timeout", "5", "write", "0x10", "01"},
                    {},
                    1,
                    "riltobcp-reg: 127.0.0.1:{dead_port}: write of 1 byte at 0x00000010: socket error (status -1): "
                    "Connection refused\n"},
        // A reply too short to carry the request's header is passed over, like
        // any reply that is not the request's, and the wait runs out.
        FailureCase{"AShortWriteReplyIsPassedOver",
                    {"--port", "{port}", "--timeout", "0.2", "write", "0x10", "0102"},
                    {emu::Fault::truncate(4)},
                    3,
                    "riltobcp-reg: 127.0.0.1:{port}: write of 2 bytes at 0x00000010: time-out after 0.2 s\n"},
        FailureCase{"AShortSetReplyIsPassedOver",
                    {"--port", "{port}", "--timeout", "0.2", "--map", "{map}", "set", "threshold", "1"},
                    {emu::Fault::truncate(7)},
                    3,
                    "riltobcp-reg: 127.0.0.1:{port}: set threshold (2 bytes at 0x00000010): time-out after 0.2 s\n"},
        FailureCase{"AnEmptyReadReplyIsPassedOver",
                    {"--port", "{port}", "--timeout", "0.2", "read", "0x10", "4"},
                    {emu::Fault::truncate(0)},
                    3,
                    "riltobcp-reg: 127.0.0.1:{port}: read of 4 bytes at 0x00000010: time-out after 0.2 s\n"},
        // A read reply with its whole header but short of data is still the
        // request's, and is reported as short.
        FailureCase{"AReadReplyShortOfDataIsShort",
                    {"--port", "{port}", "read", "0x10", "4"},
                    {emu::Fault::truncate(10)},
                    1,
                    "riltobcp-reg: 127.0.0.1:{port}: read of 4 bytes at 0x00000010: short reply: 10 of 12 bytes\n"},
        // Time-outs and spin caps that are not what they claim.
        FailureCase{"AnEmptyTimeOut",
                    {"--port", "{port}", "--timeout", "", "read", "0x10", "4"},
                    {},
                    2,
                    "riltobcp-reg: --timeout '' is not a number of seconds above 0 and at most 3600\n"},
        FailureCase{"ATimeOutThatIsNotANumber",
                    {"--port", "{port}", "--timeout", "0.5s", "read", "0x10", "4"},
                    {},
                    2,
                    "riltobcp-reg: --timeout '0.5s' is not a number of seconds above 0 and at most 3600\n"},
        FailureCase{"ANegativeTimeOut",
                    {"--port", "{port}", "--timeout=-1", "read", "0x10", "4"},
                    {},
                    2,
                    "riltobcp-reg: --timeout '-1' is not a number of seconds above 0 and at most 3600\n"},
        FailureCase{"AZeroTimeOut",
                    {"--port", "{port}", "--timeout", "0", "read", "0x10", "4"},
                    {},
                    2,
                    "riltobcp-reg: --timeout '0' is not a number of seconds above 0 and at most 3600\n"},
        FailureCase{"ANanTimeOut",
                    {"--port", "{port}", "--timeout", "nan", "read", "0x10", "4"},
                    {},
                    2,
                    "riltobcp-reg: --timeout 'nan' is not a number of seconds above 0 and at most 3600\n"},
        FailureCase{"AnInfiniteTimeOut",
                    {"--port", "{port}", "--timeout", "inf", "read", "0x10", "4"},
                    {},
                    2,
                    "riltobcp-reg: --timeout 'inf' is not a number of seconds above 0 and at most 3600\n"},
        FailureCase{"ATimeOutThatIs0AsAFloat",
                    {"--port", "{port}", "--timeout", "1e-50", "read", "0x10", "4"},
                    {},
                    2,
                    "riltobcp-reg: --timeout '1e-50' is not a number of seconds above 0 and at most 3600\n"},
        FailureCase{"AnEmptySpinCap",
                    {"--port", "{port}", "--spin-cap", "", "read", "0x10", "4"},
                    {},
                    2,
                    "riltobcp-reg: --spin-cap '' is not a whole number of microseconds in 0..1000\n"},
        FailureCase{"ANegativeSpinCap",
                    {"--port", "{port}", "--spin-cap=-5", "read", "0x10", "4"},
                    {},
                    2,
                    "riltobcp-reg: --spin-cap '-5' is not a whole number of microseconds in 0..1000\n"},
        FailureCase{"ASpinCapThatIsNotANumber",
                    {"--port", "{port}", "--spin-cap", "nan", "read", "0x10", "4"},
                    {},
                    2,
                    "riltobcp-reg: --spin-cap 'nan' is not a whole number of microseconds in 0..1000\n"},
        FailureCase{"AFractionalSpinCap",
                    {"--port", "{port}", "--spin-cap", "2.5", "read", "0x10", "4"},
                    {},
                    2,
                    "riltobcp-reg: --spin-cap '2.5' is not a whole number of microseconds in 0..1000\n"},
        // What a person (or an operations list) gave comes back with its control
        // bytes shown, so that it cannot garble the terminal.
        FailureCase{"ControlBytesInAnAddressAreShownEscaped",
                    {"--port", "{port}", "read", "\x1b[2J", "4"},
                    {},
                    2,
                    "riltobcp-reg: 127.0.0.1:{port}: read: address '\\x1b[2J' is not a number in 0..0xffffffff\n"},
        FailureCase{"ControlBytesInAnUnexpectedWordAreShownEscaped",
                    {"--port", "{port}", "read", "0", "4", "\x1b]0;x\a"},
                    {},
                    2,
                    "riltobcp-reg: The following argument was not expected: \\x1b]0;x\\x07 (see riltobcp-reg "
                    "--help)\n"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
