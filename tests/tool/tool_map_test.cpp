// riltobcp-reg on maps with fields, arrays, signed and fixed-point values,
// end to end: the real program (and, for `run -`, the tool's entry point in
// this process) against the emulator running in this test process on an
// ephemeral loopback port.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "emulator.h"
#include "register_tool.h"
#include "support/child_process.h"

namespace {

using testing::ElementsAreArray;
using testing::HasSubstr;

// The layout is chosen for the transaction counts the tests check. ctrl, status, temp and offset
// fill 0x04..0x0b without a gap, so one read can fetch them together, while the write-only command
// at 0x0c comes right after and must stay out of that read. gain takes one byte out of four:
// gain[7] is at 0x400 + 7 * 4 = 0x41c. Moving or resizing an entry changes the expected counts,
// addresses and item totals below.
const char *const kMap =
    "ctrl      0x0004 2  rw desc=\"control register\"\n"
    "ctrl.enable 0\n"
    "ctrl.gain 7..4 unit=code\n"
    "status    0x0006 2  r\n"
    "status.fifo 15..8\n"
    "temp      0x0008 2  r  signed frac=4 unit=degC\n"
    "offset    0x000a 2  rw signed unit=mV\n"
    "command   0x000c 1  w\n"
    "thr       0x0100 2  rw count=200 unit=mV\n"  // 400 bytes: two reads
    "gain      0x0400 1  rw count=8 stride=4\n"
    "key       0x0500 16 w\n";

// Bytes 4..7 of a request hold the address, most significant byte first: 00 00 01 fe gives 0x1fe.
// The bytes are widened to uint32_t before the shift, since a byte of 0x80 or more shifted left by
// 24 would not fit a signed int. The length is not checked here, so the caller must know that the
// request has at least 8 bytes, as is_read() makes sure.
uint32_t address_of(const emu::LoggedRequest &request) {
    return uint32_t{request.bytes[4]} << 24 | uint32_t{request.bytes[5]} << 16 | uint32_t{request.bytes[6]} << 8 |
           request.bytes[7];
}

// The size is tested first, so byte 1 is not touched in a request shorter than the 8-byte header.
// A true result therefore also allows the address and the length in byte 3 to be read.
bool is_read(const emu::LoggedRequest &request) { return request.bytes.size() >= 8 && request.bytes[1] == 0xC0; }

// The map files live in one temporary directory per test suite, the emulator lives for one test.
// The suites derived from this fixture run the same suite set-up again, so each gets a directory
// of its own and directory_ names that of the suite now running.
class ToolMap : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // mkdtemp() writes the final name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char directory[] = "/tmp/riltobcp-reg-map-test-XXXXXX";
        ASSERT_NE(::mkdtemp(directory), nullptr);
        directory_ = directory;
    }
    static void TearDownTestSuite() {
        // rmdir() removes an empty directory only, so a test that writes a file under a new name
        // has to add the name here. No suite writes all four, and removing a file that is not
        // there merely fails, with the result ignored.
        for (const char *name : {"module.map", "ops.txt", "dump.json", "utf8.map"})
            std::remove((directory_ + "/" + name).c_str());
        ::rmdir(directory_.c_str());
    }

    // Tests also call this by hand to start over in the middle. The new emulator may listen on
    // another port, so a port string taken earlier must not be used afterwards. Faults and
    // register contents have to be set after the call, as they belong to the emulator object.
    // ops.txt is left as it was.
    void SetUp() override {
        emu::Options options;
        options.request_log_capacity = 1024;
        // The new emulator is built before the assignment destroys the old one, so for a moment
        // both exist.
        emulator_ = std::make_unique<emu::Emulator>(options);
        write_file("module.map", kMap);
    }

    static std::string path(const std::string &name) { return directory_ + "/" + name; }
    // An ASSERT in a helper ends only the helper: after a failed write the calling test goes on,
    // with the failure recorded.
    static void write_file(const std::string &name, const std::string &text) {
        std::ofstream file(path(name));
        file << text;
        ASSERT_TRUE(file.good());
    }

    std::string port() const { return std::to_string(emulator_->port()); }

    // The test's own arguments come after the defaults, so a test can give an option a second
    // time: with {"--timeout", "0.2", ...} the expected message says 0.2 s and not 1 s. The map
    // name is taken relative to the suite's directory, so a map from elsewhere cannot be passed
    // this way.
    test_support::ProgramRun tool(std::vector<std::string> arguments, const std::string &map = "module.map") const {
        std::vector<std::string> all = {"--port", port(), "--timeout", "1", "--map", path(map)};
        all.insert(all.end(), arguments.begin(), arguments.end());
        return test_support::run_program(RILTOBCP_REG_PROGRAM, all);
    }

    // Random bytes over every register the map names, so that each value is its own.
    void fill_registers(unsigned seed) {
        // The standard fixes the sequence mt19937 gives for a seed, so a failure can be repeated
        // with the same register contents.
        std::mt19937 random(seed);
        // 0x600 bytes from address 0 reach past the end of key at 0x510, the highest register of
        // the map.
        std::vector<uint8_t> bytes(0x600);
        for (uint8_t &byte : bytes) byte = static_cast<uint8_t>(random());
        emulator_->load(0, bytes);
    }

    // Static because the suite set-up and path() use it without a fixture object.
    static std::string directory_;
    std::unique_ptr<emu::Emulator> emulator_;
};
std::string ToolMap::directory_;

TEST_F(ToolMap, SettingAFieldIsOneReadAndOneWriteThatLeaveTheOtherBits) {
    emulator_->load(0x04, std::vector<uint8_t>{0xa5, 0x0f});
    const test_support::ProgramRun set = tool({"set", "ctrl.gain", "3"});
    ASSERT_EQ(set.exit_status, 0) << set.err;
    EXPECT_THAT(emulator_->peek(0x04, 2), ElementsAreArray({0xa5, 0x3f}));
    // The counters are compared before the get commands below, which would add reads of their own.
    EXPECT_EQ(emulator_->counters().reads_served, 1u);
    EXPECT_EQ(emulator_->counters().writes_served, 1u);

    // "g" is enough to name the field, because the other field of ctrl begins with "e".
    const test_support::ProgramRun get = tool({"get", "ctrl.g"});
    EXPECT_EQ(get.out, "ctrl.gain = 0x3 (3 code)\n");
    EXPECT_EQ(tool({"get", "ctrl"}).out, "ctrl = 0xa53f (42303)\n");
}

// A transaction carries at most 255 bytes and an element is not split between two: 255 / 2 gives
// 127 elements, or 254 bytes, and the remaining 73 take 146 bytes. Reading the array in one go
// must print the same text as asking for its elements one after another.
TEST_F(ToolMap, AnArrayReadEqualsItsElementReadsInAsFewTransactionsAsItsSpanAllows) {
    fill_registers(1);
    emulator_->clear_request_log();
    const test_support::ProgramRun whole = tool({"get", "thr"});
    ASSERT_EQ(whole.exit_status, 0) << whole.err;
    // 400 bytes: 127 whole elements (254 bytes) in the first read, the other 73 in the second.
    EXPECT_EQ(emulator_->counters().reads_served, 2u);

    std::string elements;
    // Each element is read by a run of the program of its own. These 200 runs come after the check
    // of the read counter, which they would spoil.
    for (int i = 0; i < 200; ++i) elements += tool({"get", "thr[" + std::to_string(i) + "]"}).out;
    EXPECT_EQ(whole.out, elements);
    EXPECT_THAT(whole.out, testing::StartsWith("thr[0] = 0x"));

    // With a stride, the gaps between elements are read along, the elements shown.
    const test_support::ProgramRun strided = tool({"get", "gain"});
    // 32 bytes are 8 elements at a stride of 4, so element i is at offset 4 * i and the three
    // bytes after it belong to no element.
    const std::vector<uint8_t> registers = emulator_->peek(0x400, 32);
    std::string expected;
    for (int i = 0; i < 8; ++i) {
        char line[64];
        std::snprintf(line, sizeof line, "gain[%d] = 0x%02x (%u)\n", i, unsigned{registers[4 * i]},
                      unsigned{registers[4 * i]});
        expected += line;
    }
    EXPECT_EQ(strided.out, expected);
}

// Three sources are held against each other: the requests the emulator logged, the JSON as
// Python's parser understands it, and the registers as peek() returns them. A mistake in the
// tool's own formatting thus cannot hide behind the same mistake in the check.
TEST_F(ToolMap, DumpJsonParsesAndMatchesTheEmulatorsRegistersWithoutReadingWriteOnlyOnes) {
    // The skip leaves the test at once, so without Python the request log is not checked either.
    if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3 to parse the JSON";
    fill_registers(2);
    emulator_->clear_request_log();
    const test_support::ProgramRun dump = tool({"dump", "--json"});
    ASSERT_EQ(dump.exit_status, 0) << dump.err;
    // Kept for the comparison with the number of transactions that the JSON itself reports.
    const uint64_t reads = emulator_->counters().reads_served;
    for (const emu::LoggedRequest &request : emulator_->request_log()) {
        // An ASSERT and not an EXPECT, because the lines below index bytes 3 to 7 and need the 8
        // bytes that is_read() guarantees.
        ASSERT_TRUE(is_read(request));
        const uint32_t first = address_of(request);
        // Byte 3 is the length, and end is the first address after the block. The read of the four
        // low registers starts at 0x04 with 8 bytes and ends at 0x0c, which is just short of
        // command.
        const uint32_t end = first + request.bytes[3];
        EXPECT_FALSE(first <= 0x0c && 0x0c < end) << "read the write-only command register";
        // Two half-open ranges overlap when each begins before the other ends, so this also
        // catches a read that touches only a part of the key.
        EXPECT_FALSE(first < 0x510 && 0x500 < end) << "read the write-only key";
    }

    write_file("dump.json", dump.out);
    // Prints the transaction count, then eight columns per item. A whole register may have no
    // low_bit or width and then gets 0 and its full size in bits. A missing unit becomes "-",
    // because an empty last column would make the extraction below take the next line's name as
    // the unit and shift everything after it.
    const char *script =
        "import json, sys\n"
        "d = json.load(open(sys.argv[1]))\n"
        "print(d['transactions'])\n"
        "for i in d['items']:\n"
        "    print(i['name'], i['address'], i['size'], i.get('low_bit', 0), i.get('width', 8 * i['size']),\n"
        "          i['raw'], i['value'], i['unit'] or '-')\n";
    const test_support::ProgramRun parsed =
        test_support::run_program("/usr/bin/python3", {"-c", script, path("dump.json")});
    ASSERT_EQ(parsed.exit_status, 0) << parsed.err << dump.out;

    std::istringstream lines(parsed.out);
    uint64_t transactions = 0;
    lines >> transactions;
    EXPECT_EQ(transactions, reads);
    EXPECT_EQ(transactions, 4u);  // 0x04..0x0b; thr's 400 bytes in two; the eight gains
    std::map<std::string, std::string> value_of;
    std::string name;
    std::size_t items = 0;
    uint32_t address = 0;
    int size = 0, low_bit = 0, width = 0;
    std::string raw, value, unit;
    // The loop ends at the first column that does not parse, as it does at the end of the text, so
    // the count of items below is what tells a complete reading from one cut short.
    while (lines >> name >> address >> size >> low_bit >> width >> raw >> value >> unit) {
        SCOPED_TRACE(name);
        ++items;
        uint64_t bits = 0;
        // Puts the register together with its first byte as the most significant: a5 3f gives
        // 0xa53f.
        for (const uint8_t byte : emulator_->peek(address, static_cast<std::size_t>(size))) bits = bits << 8 | byte;
        // Cuts out the field: for ctrl.gain, low bit 4 and width 4, 0xa53f >> 4 is 0xa53 and the
        // mask 0xf leaves 3. A shift by 64 is undefined in C++, so a width of 64 gets its mask
        // separately.
        bits = (bits >> low_bit) & (width == 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1);
        char expected[32];
        // The number of hex digits is the width divided by 4, rounded up: 1 digit for the single
        // bit of ctrl.enable, 2 for status.fifo, 4 for a 16-bit register. The precision of * is
        // passed as an int.
        std::snprintf(expected, sizeof expected, "0x%0*llx", (width + 3) / 4, static_cast<unsigned long long>(bits));
        EXPECT_EQ(raw, expected);
        value_of[name] = value;
    }
    EXPECT_EQ(items, 3u + 2u + 2u + 200u + 8u);  // ctrl and fields, status and field, temp, offset, elements
    // Python's reading of the decoded values, for the signed and the fixed-point register.
    const std::vector<uint8_t> temp = emulator_->peek(0x08, 2);
    // The cast to int16_t brings in the sign and four fraction bits mean a division by 16: 0xff38
    // is -200, hence -12.5. Such a quotient is exact in a double, so comparing for equality is
    // sound as long as the tool prints all its decimals.
    const double temp_value = static_cast<int16_t>(temp[0] << 8 | temp[1]) / 16.0;
    EXPECT_EQ(std::stod(value_of["temp"]), temp_value);
    const std::vector<uint8_t> offset = emulator_->peek(0x0a, 2);
    EXPECT_EQ(std::stoi(value_of["offset"]), static_cast<int16_t>(offset[0] << 8 | offset[1]));
}

// One command with its expected result. An empty `after` means that the registers are not
// compared, and `address` is then not used.
struct MapCase {
    const char *description;
    std::vector<std::string> arguments;
    int exit_status;
    std::string out;           // the whole stdout
    std::string err_contains;  // "" : stderr must be empty
    uint32_t address;          // what the emulator holds there afterwards
    std::vector<uint8_t> after;
};

// Values go in as decimals or raw hex and are stored in two's complement: -20 is 0x10000 - 20 =
// 0xffec. thr[199] is at 0x100 + 2 * 199 and 1000 is 0x03e8. The row that fills thr looks at the
// last two elements, which lie in the second write. Refused commands give status 2.
TEST_F(ToolMap, SignedScaledAndArrayValuesGoInAndOutAsDecimals) {
    const std::vector<MapCase> cases = {
        {"a signed register takes a negative decimal", {"set", "offset", "-20"}, 0, "", "", 0x0a, {0xff, 0xec}},
        {"and the raw bits in hex", {"set", "offset", "0x8000"}, 0, "", "", 0x0a, {0x80, 0x00}},
        {"below its range",
         {"set", "offset", "-32769"},
         2,
         "",
         "set offset (2 bytes at 0x0000000a): value -32769 out of range -32768..32767 for offset (16-bit signed)\n",
         0x0a,
         {0, 0}},
        {"an element", {"set", "thr[199]", "1000"}, 0, "", "", 0x100 + 2 * 199, {0x03, 0xe8}},
        {"every element at once", {"set", "thr", "7"}, 0, "", "", 0x100 + 2 * 198, {0, 7, 0, 7}},
        {"one value per element with a stride leaves the gaps",
         {"set", "gain", "1,2,3,4,5,6,7,8"},
         0,
         "",
         "",
         0x400,
         {1, 0, 0, 0, 2, 0, 0, 0, 3}},
        {"an index past the end", {"get", "thr[200]"}, 2, "", "index 200 out of range 0..199 of 'thr'", 0, {}},
        {"a read-only field",
         {"set", "status.fifo", "1"},
         2,
         "",
         "set status.fifo (bits 15..8 of 2 bytes at 0x00000006): register is read-only",
         0,
         {}},
        {"a write-only register is never read",
         {"get", "command"},
         2,
         "",
         "get command (1 byte at 0x0000000c): register is write-only",
         0,
         {}},
        {"a field abbreviation", {"get", "ctrl.e"}, 0, "ctrl.enable = 0x0 (0)\n", "", 0, {}},
    };
    for (const MapCase &c : cases) {
        SCOPED_TRACE(c.description);
        // A new emulator for each row, so that no row sees what an earlier one wrote: the refused
        // -32769 expects zeros at the address where the row before left 0x8000.
        SetUp();
        const test_support::ProgramRun run = tool(c.arguments);
        EXPECT_EQ(run.exit_status, c.exit_status) << run.err;
        EXPECT_EQ(run.out, c.out);
        if (c.err_contains.empty()) {
            EXPECT_EQ(run.err, "");
        } else {
            EXPECT_THAT(run.err, HasSubstr(c.err_contains));
        }
        if (!c.after.empty()) {
            EXPECT_THAT(emulator_->peek(c.address, c.after.size()), ElementsAreArray(c.after));
        }
    }
    SetUp();
    // temp is read-only for the tool, so its value has to be put in on the emulator's side.
    emulator_->load(0x08, std::vector<uint8_t>{0xff, 0x38});
    EXPECT_EQ(tool({"get", "temp"}).out, "temp = 0xff38 (-12.5 degC)\n");
    emulator_->clear_request_log();
    // A single value goes to all 200 elements, which is why this one command takes two writes.
    EXPECT_EQ(tool({"set", "thr", "5"}).exit_status, 0);
    EXPECT_EQ(emulator_->counters().writes_served, 2u);  // 127 whole elements, then 73
}

// Two phases are told apart. A mistake that can be seen from the text and the map ends the run
// with status 2 before anything is sent. A failure of the module can show only during the run,
// when the lines before it have already taken effect.
TEST_F(ToolMap, ARunChecksEveryLineFirstThenStopsAtTheFirstFailureUnlessToldToKeepGoing) {
    write_file("ops.txt",
               "# set up, then look\n"
               "set ctrl.gain 5\n"
               "\n"
               "get ctrl.gain   # the field\n"
               "set thr[2] 0x1234\n"
               "read 0x104 2\n");
    test_support::ProgramRun run = tool({"run", path("ops.txt")});
    EXPECT_EQ(run.exit_status, 0) << run.err;
    // The dump line has room for 16 bytes. With two shown, 14 blank columns of three characters
    // remain, plus the blank after the last byte and the gap between the groups of eight. 0x104 is
    // thr[2], and of its bytes 0x12 has no printable character while 0x34 is "4".
    EXPECT_EQ(run.out, "ctrl.gain = 0x5 (5 code)\n00000104  12 34" + std::string(1 + 14 * 3 + 1, ' ') + " |.4|\n");
    EXPECT_EQ(run.err, "");

    // A bad line anywhere: nothing runs.
    SetUp();
    write_file("ops.txt", "set ctrl.gain 5\nget nothing\nfrobnicate 1\n");
    run = tool({"run", path("ops.txt")});
    EXPECT_EQ(run.exit_status, 2);
    EXPECT_EQ(run.err, "riltobcp-reg: " + path("ops.txt") + ":2: 127.0.0.1:" + port() +
                           ": unknown register 'nothing' (not in " + path("module.map") + ")\n");
    EXPECT_EQ(emulator_->counters().requests_served(), 0u);
    write_file("ops.txt", "get ctrl\nfrobnicate 1\n");
    EXPECT_THAT(tool({"run", path("ops.txt")}).err, HasSubstr(path("ops.txt") + ":2: "));
    write_file("ops.txt", "run other.txt\n");
    EXPECT_THAT(tool({"run", path("ops.txt")}).err, HasSubstr(":1: run cannot be used inside an operations list"));

    // A failure while running: its status and line; the lines after it run only with --keep-going.
    write_file("ops.txt", "set offset 1\nget offset\nset offset 3\n");
    // Comes before the scripting, since the faults are queued in the emulator object that this
    // call replaces.
    SetUp();
    // Faults are used up one per request: the set is request 1 and is answered, the get is request
    // 2 and is dropped. A set of a whole register has to go out as a single write for this to line
    // up.
    emulator_->script(emu::Fault::faithful());
    emulator_->script(emu::Fault::drop());
    run = tool({"--timeout", "0.2", "run", path("ops.txt")});
    EXPECT_EQ(run.exit_status, 3);
    EXPECT_EQ(run.err, "riltobcp-reg: " + path("ops.txt") + ":2: 127.0.0.1:" + port() +
                           ": get offset (2 bytes at 0x0000000a): time-out after 0.2 s\n");
    // Still 1: the third line, which would store 3, was not run.
    EXPECT_THAT(emulator_->peek(0x0a, 2), ElementsAreArray({0, 1}));

    SetUp();
    emulator_->script(emu::Fault::faithful());
    emulator_->script(emu::Fault::drop());
    run = tool({"--timeout", "0.2", "run", "--keep-going", path("ops.txt")});
    // The status stays that of the failed line, although the line after it succeeded and stored 3.
    EXPECT_EQ(run.exit_status, 3);
    EXPECT_THAT(run.err, HasSubstr(":2: "));
    EXPECT_THAT(emulator_->peek(0x0a, 2), ElementsAreArray({0, 3}));
}

TEST_F(ToolMap, ARunReadsItsListFromStandardInput) {
    // argv holds only pointers into these strings, so they need names that outlive the calls. The
    // count of 7 passed below has to match the array.
    const std::string map = path("module.map");
    const std::string port_text = port();
    const char *argv[] = {"riltobcp-reg", "--port", port_text.c_str(), "--map", map.c_str(), "run", "-"};
    std::istringstream in("set offset -2\nget offset\n");
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(regtool::run_register_tool(7, argv, in, out, err), 0) << err.str();
    EXPECT_EQ(out.str(), "offset = 0xfffe (-2 mV)\n");

    std::istringstream bad("get offset\nset temp 1\n");
    std::ostringstream bad_err;
    EXPECT_EQ(regtool::run_register_tool(7, argv, bad, out, bad_err), 2);
    EXPECT_THAT(bad_err.str(), HasSubstr("riltobcp-reg: stdin:2: 127.0.0.1:" + port_text +
                                         ": set temp (2 bytes at 0x00000008): register is read-only"));
}

// How an operations list arrives (files from other systems' editors, a
// standard input that is not there or cannot be read, which must not pass for
// an empty list), and standard streams closed when the tool starts: output
// that cannot be written is an error, and never reaches the module.
struct ListInputCase {
    // Becomes part of the test's name, so it has to be unique and made of letters, digits and
    // underscores.
    std::string name;
    std::string list;   // written to ops.txt
    std::string shell;  // how sh runs the tool; $0 the tool, $1 the port, $2 the map, $3 the list
    int exit_status;
    std::string out;
    std::string err_part;  // a part of stderr ("" for none at all)
    // Lets GoogleTest show a case by its name instead of dumping the bytes of the struct.
    friend void PrintTo(const ListInputCase &c, std::ostream *out) { *out << c.name; }
};

class ToolListInput : public ToolMap, public testing::WithParamInterface<ListInputCase> {};

TEST_P(ToolListInput, RunsWhatTheListSaysOrNamesWhyItCannotBeRead) {
    const ListInputCase &c = GetParam();
    write_file("ops.txt", c.list);
    emulator_->load(0x0a, std::vector<uint8_t>{0x00, 0x07});
    // With sh -c, the first argument after the script is $0. exec puts the tool in the place of
    // the shell, so the status and the streams seen here are the tool's own, including a
    // redirection in c.shell.
    const test_support::ProgramRun run =
        test_support::run_program("/bin/sh", {"-c", "exec \"$0\" --port \"$1\" --timeout 1 --map \"$2\" " + c.shell,
                                              RILTOBCP_REG_PROGRAM, port(), path("module.map"), path("ops.txt")});
    EXPECT_EQ(run.exit_status, c.exit_status) << run.err;
    EXPECT_EQ(run.out, c.out);
    if (c.err_part.empty())
        EXPECT_EQ(run.err, "");
    else
        EXPECT_THAT(run.err, HasSubstr(c.err_part));
    // A newly opened descriptor gets the lowest free number. With stdout closed that can be 1, and
    // if the socket got it, text meant for stdout would go out as a datagram, which the emulator
    // would count here.
    EXPECT_EQ(emulator_->counters().datagrams_ignored, 0u);
}

// `<&-` and `>&-` close a stream, while `< /` opens a directory, which succeeds although reading
// from it fails. Empty input is a list of no operations with status 0, so these two cases have to
// be told from it by status 2.
INSTANTIATE_TEST_SUITE_P(
    Lists, ToolListInput,
    testing::Values(
        ListInputCase{"crlf_lines", "get offset\r\n\r\nget offset # again\r\n", "run \"$3\"", 0,
                      "offset = 0x0007 (7 mV)\noffset = 0x0007 (7 mV)\n", ""},
        ListInputCase{"byte_order_mark", "\xef\xbb\xbfget offset\n", "run \"$3\"", 0, "offset = 0x0007 (7 mV)\n", ""},
        ListInputCase{"byte_order_mark_on_stdin", "\xef\xbb\xbfget offset\n", "run - < \"$3\"", 0,
                      "offset = 0x0007 (7 mV)\n", ""},
        ListInputCase{"empty_stdin_is_an_empty_list", "", "run - < \"$3\"", 0, "", ""},
        ListInputCase{"closed_stdin", "", "run - <&-", 2, "", "riltobcp-reg: stdin: "},
        ListInputCase{"stdin_a_directory", "", "run - < /", 2, "", "riltobcp-reg: stdin: "},
        ListInputCase{"get_with_stdout_closed", "", "get offset >&-", 1, "", "cannot write the output"},
        ListInputCase{"dump_with_stdout_closed", "", "dump --json >&-", 1, "", "cannot write the output"},
        ListInputCase{"run_with_stdout_closed", "get offset\n", "run \"$3\" >&-", 1, "", "cannot write the output"}),
    [](const testing::TestParamInfo<ListInputCase> &info) { return info.param.name; });

// A list whose later line is wrong runs nothing, also when that line is a
// read or write: the set before it must not have reached the module.
struct BadListLineCase {
    std::string name;
    std::string line;
    std::string err_part;
    friend void PrintTo(const BadListLineCase &c, std::ostream *out) { *out << c.name; }
};

class ToolBadListLine : public ToolMap, public testing::WithParamInterface<BadListLineCase> {};

TEST_P(ToolBadListLine, RunsNothing) {
    write_file("ops.txt", "set offset 1\n" + GetParam().line + "\n");
    const test_support::ProgramRun run = tool({"run", path("ops.txt")});
    EXPECT_EQ(run.exit_status, 2);
    EXPECT_THAT(run.err, HasSubstr(path("ops.txt") + ":2: 127.0.0.1:" + port() + ": " + GetParam().err_part));
    EXPECT_EQ(emulator_->counters().requests_served(), 0u);
}

// The limits are tested from just outside: 0x100000000 is one more than a 32-bit address holds,
// and two bytes at 0xffffffff would need an address after the last. The get of command is well
// formed, so it can be refused early only by looking at the map's access column.
INSTANTIATE_TEST_SUITE_P(
    Lists, ToolBadListLine,
    testing::Values(BadListLineCase{"read_address", "read 0x 4", "read: address '0x' is not a number"},
                    BadListLineCase{"read_length", "read 0x10 0", "read at 0x00000010: length 0 out of range"},
                    BadListLineCase{"read_past_the_end", "read 0xffffffff 2",
                                    "read at 0xffffffff: 2 bytes at 0xffffffff run past"},
                    BadListLineCase{"write_hex", "write 0x10 zz", "write at 0x00000010: bad hex 'zz'"},
                    BadListLineCase{"write_address", "write 0x100000000 01", "write: address '0x100000000'"},
                    BadListLineCase{"get_write_only", "get command", "get command (1 byte at 0x0000000c)"}),
    [](const testing::TestParamInfo<BadListLineCase> &info) { return info.param.name; });

// Names and units are UTF-8: the columns of list and dump line up by
// characters, not by bytes.
struct ColumnsCase {
    std::string name;
    std::string map;
    // One word, passed as the last argument, so it cannot carry options.
    std::string command;
    std::string out;
    friend void PrintTo(const ColumnsCase &c, std::ostream *out) { *out << c.name; }
};

class ToolColumns : public ToolMap, public testing::WithParamInterface<ColumnsCase> {};

// Runs the tool's entry point in this process and compares the whole table, since a single blank
// too few or too many is the error looked for.
TEST_P(ToolColumns, LineUpByCharacters) {
    const ColumnsCase &c = GetParam();
    write_file("utf8.map", c.map);
    const std::string map = path("utf8.map");
    const std::string port_text = port();
    const char *argv[] = {"riltobcp-reg", "--port", port_text.c_str(), "--map", map.c_str(), c.command.c_str()};
    std::istringstream in;
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(regtool::run_register_tool(6, argv, in, out, err), 0) << err.str();
    EXPECT_EQ(out.str(), c.out);
}

// The letter e with an acute accent takes two bytes but one column, so a name of "t" and this
// letter gets four blanks to line up under "name" and its two. The literals are split before "C"
// because C is a hex digit and would otherwise be read as part of the escape \xb0.
INSTANTIATE_TEST_SUITE_P(
    Utf8, ToolColumns,
    testing::Values(ColumnsCase{"list_of_plain_registers", "temp\xc3\xa9rature 0 2 r\nx 2 1 rw\n", "list",
                                "name         address     size  access\n"
                                "temp\xc3\xa9rature  0x00000000     2  r\n"
                                "x            0x00000002     1  rw\n"},
                    ColumnsCase{"list_with_units",
                                "t\xc3\xa9 0 2 r unit=\xc2\xb0"
                                "C desc=board\nx 2 1 rw unit=mV desc=offset\n",
                                "list",
                                "name  address     size  access  count  stride  bits   type    unit  description\n"
                                "t\xc3\xa9    0x00000000     2  r                             u16     \xc2\xb0"
                                "C    board\n"
                                "x     0x00000002     1  rw                            u8      mV    offset\n"},
                    ColumnsCase{"dump",
                                "t\xc3\xa9 0 2 r unit=\xc2\xb0"
                                "C\nx 2 1 rw\n",
                                "dump",
                                "name  address     bits  raw     value  unit\n"
                                "t\xc3\xa9    0x00000000        0x0000      0  \xc2\xb0"
                                "C\n"
                                "x     0x00000002        0x00        0\n"}),
    [](const testing::TestParamInfo<ColumnsCase> &info) { return info.param.name; });

TEST_F(ToolMap, TheExampleMapParsesListsAndDumpsInTwoTransactions) {
    // Built by hand because tool() looks for its map in the temporary directory, while this one is
    // found through a path set at build time.
    const std::vector<std::string> base = {"--port", port(), "--map", RILTOBCP_EXAMPLE_MAP};
    std::vector<std::string> arguments = base;
    arguments.push_back("list");
    const test_support::ProgramRun listed = test_support::run_program(RILTOBCP_REG_PROGRAM, arguments);
    EXPECT_EQ(listed.exit_status, 0) << listed.err;
    EXPECT_THAT(listed.out, HasSubstr("ctrl.gain"));
    arguments = base;
    arguments.push_back("dump");
    const test_support::ProgramRun dumped = test_support::run_program(RILTOBCP_REG_PROGRAM, arguments);
    EXPECT_EQ(dumped.exit_status, 0) << dumped.err;
    EXPECT_THAT(dumped.out, HasSubstr("thr[63]"));
    // Counts both runs, so it also shows that list sent no read.
    EXPECT_EQ(emulator_->counters().reads_served, 2u);
}

}  // namespace
