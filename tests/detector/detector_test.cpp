// The detector file: what it accepts, the reasons it gives for what it
// refuses, name patterns, and a sweep over the group it opens.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "module_set.h"
#include "riltobcp_detector.h"
#include "support/running_program.h"

namespace {

// unique_ptr calls this only for a non-null pointer, so a refused parse frees nothing.
struct DetectorDeleter {
    void operator()(riltobcp_detector *detector) const { riltobcp_detector_free(detector); }
};
using DetectorPtr = std::unique_ptr<riltobcp_detector, DetectorDeleter>;

// A null detector means the text was refused, and error then holds the reason.
struct Parsed {
    DetectorPtr detector;
    std::string error;
};

Parsed parse(const std::string &text, const char *file_name = "conf/det.txt") {
    // The buffer starts with a marker, so a refusal that wrote no message would show up as
    // "untouched" in the comparison.
    char error[256] = "untouched";
    // The length goes along with the pointer, so text that contains a NUL byte reaches the parser
    // whole.
    DetectorPtr detector(riltobcp_detector_parse(text.data(), text.size(), file_name, error, sizeof error));
    return {std::move(detector), detector ? std::string() : std::string(error)};
}

// Each line varies the layout: runs of spaces, a leading tab, a CRLF ending, a comment behind the
// fields, "-" for no map, and a last line without its line feed. None of this may end up in a
// field.
TEST(DetectorFile, ModulesInFileOrderWithMapsBesideTheFile) {
    const Parsed parsed = parse(
        "# the test stand\n"
        "\n"
        "top0   127.0.0.1  4660 maps/front.map   # first\n"
        "\ttop1 127.0.0.2\t4661  /abs/front.map\r\n"
        "trigger 10.0.0.20 65535 -\n"
        "   # indented comment\n"
        "bottom.a-1_b 127.0.0.1 1 m.map");  // no line feed at the end
    ASSERT_TRUE(parsed.detector) << parsed.error;
    const riltobcp_detector *d = parsed.detector.get();
    ASSERT_EQ(riltobcp_detector_size(d), 4);
    const riltobcp_detector_module *m = riltobcp_detector_module_at(d, 0);
    EXPECT_STREQ(m->name, "top0");
    EXPECT_STREQ(m->ip_address, "127.0.0.1");
    EXPECT_EQ(m->port, 4660);
    // A relative map path is taken from the folder of the file name given to the parser:
    // "conf/det.txt" gives "conf/" in front of "maps/front.map". The absolute path below stays as
    // it is.
    EXPECT_STREQ(m->map_path, "conf/maps/front.map");
    // Lines count from 1 and include blank and comment lines, so top0 is at 3 and the last module,
    // the fourth, is at 7.
    EXPECT_EQ(m->line, 3);
    EXPECT_STREQ(riltobcp_detector_module_at(d, 1)->map_path, "/abs/front.map");
    EXPECT_EQ(riltobcp_detector_module_at(d, 2)->map_path, nullptr);
    EXPECT_EQ(riltobcp_detector_module_at(d, 2)->port, 65535);
    EXPECT_STREQ(riltobcp_detector_module_at(d, 3)->name, "bottom.a-1_b");
    EXPECT_EQ(riltobcp_detector_module_at(d, 3)->line, 7);
    // An index one past the end or below zero gives null, which lets a caller probe without asking
    // for the size first.
    EXPECT_EQ(riltobcp_detector_module_at(d, 4), nullptr);
    EXPECT_EQ(riltobcp_detector_module_at(d, -1), nullptr);
    EXPECT_EQ(riltobcp_detector_find(d, "trigger"), 2);
    // The lookup compares whole names; a prefix of "trigger" finds nothing.
    EXPECT_EQ(riltobcp_detector_find(d, "trig"), -1);
}

// With no slash in "det.txt" there is no folder to put in front, so the map path comes back
// unchanged.
TEST(DetectorFile, AMapInAFileWithoutFolderIsBesideIt) {
    const Parsed parsed = parse("a 127.0.0.1 4660 front.map\n", "det.txt");
    ASSERT_TRUE(parsed.detector) << parsed.error;
    EXPECT_STREQ(riltobcp_detector_module_at(parsed.detector.get(), 0)->map_path, "front.map");
}

// The name also becomes part of the gtest test name, so it must be unique and keep to letters,
// digits and underscores.
struct RefusedCase {
    const char *name;
    const char *text;
    const char *error;
};

// Names the case in gtest's messages instead of dumping its bytes.
void PrintTo(const RefusedCase &c, std::ostream *os) { *os << c.name; }

class DetectorFileRefused : public testing::TestWithParam<RefusedCase> {};

// The whole message is compared, so a change to its wording, its quoting or its line number must
// be made in the table too.
TEST_P(DetectorFileRefused, WithFileLineAndReason) {
    const Parsed parsed = parse(GetParam().text);
    EXPECT_FALSE(parsed.detector);
    EXPECT_EQ(parsed.error, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DetectorFileRefused,
    testing::Values(
        RefusedCase{.name = "empty", .text = "", .error = "conf/det.txt: names no module"},
        RefusedCase{.name = "comments_only", .text = "# nothing\n\n", .error = "conf/det.txt: names no module"},
        RefusedCase{.name = "three_fields",
                    .text = "a 127.0.0.1 4660 m\nb 127.0.0.1 4661\n",
                    .error = "conf/det.txt:2: 3 fields; a module line is: name address port map"},
        RefusedCase{.name = "five_fields",
                    .text = "a 127.0.0.1 4660 m extra\n",
                    .error = "conf/det.txt:1: 5 fields; a module line is: name address port map"},
        RefusedCase{.name = "glob_in_name",
                    .text = "top* 127.0.0.1 4660 m\n",
                    .error = "conf/det.txt:1: bad name \"top*\" (letters, digits, '_', '-', '.')"},
        RefusedCase{.name = "host_name",
                    .text = "a localhost 4660 m\n",
                    .error = "conf/det.txt:1: bad address \"localhost\" (dotted IPv4)"},
        RefusedCase{.name = "address_out_of_range",
                    .text = "a 127.0.0.256 4660 m\n",
                    .error = "conf/det.txt:1: bad address \"127.0.0.256\" (dotted IPv4)"},
        RefusedCase{
            .name = "port_zero", .text = "a 127.0.0.1 0 m\n", .error = "conf/det.txt:1: bad port \"0\" (1 to 65535)"},
        RefusedCase{.name = "port_too_big",
                    .text = "a 127.0.0.1 65536 m\n",
                    .error = "conf/det.txt:1: bad port \"65536\" (1 to 65535)"},
        RefusedCase{.name = "port_hex",
                    .text = "a 127.0.0.1 0x1234 m\n",
                    .error = "conf/det.txt:1: bad port \"0x1234\" (1 to 65535)"},
        RefusedCase{.name = "duplicate_name",
                    .text = "a 127.0.0.1 4660 m\n# b\nb 127.0.0.2 4660 m\na 127.0.0.3 4660 m\n",
                    .error = "conf/det.txt:4: module a is already named at line 1"},
        RefusedCase{.name = "duplicate_endpoint",
                    .text = "a 127.0.0.1 4660 m\nb 127.0.0.1 4660 m\n",
                    .error = "conf/det.txt:2: 127.0.0.1 port 4660 is already the module at line 1"}),
    [](const testing::TestParamInfo<RefusedCase> &info) { return std::string(info.param.name); });

TEST(DetectorFile, ANulByteIsRefusedWhereItIs) {
    // The length is given because a string built from the literal alone would end at the NUL. The
    // first line takes 19 bytes and the second 21, which makes 40, with the NUL at index 33.
    const std::string text("a 127.0.0.1 4660 m\nb 127.0.0.2 46\0 60 m\n", 40);
    EXPECT_EQ(parse(text).error, "conf/det.txt:2: a NUL byte");
}

TEST(DetectorFile, TheErrorIsCutToItsBuffer) {
    const std::string text = "a localhost 4660 m\n";
    // Twelve bytes hold eleven characters and the terminating NUL, so the message stops inside the
    // file name, at "conf/det.tx".
    char error[12];
    EXPECT_EQ(riltobcp_detector_parse(text.data(), text.size(), "conf/det.txt", error, sizeof error), nullptr);
    EXPECT_STREQ(error, "conf/det.tx");
    // A caller that wants no message may pass a null buffer of size 0; the null result still tells
    // of the refusal.
    EXPECT_EQ(riltobcp_detector_parse(text.data(), text.size(), "conf/det.txt", nullptr, 0), nullptr);
}

TEST(DetectorFile, LoadsFromDiskAndNamesAFileItCannotRead) {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char folder[] = "/tmp/detector-test.XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string path = std::string(folder) + "/det.txt";
    FILE *file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs("m0 127.0.0.1 4660 regs.map\n", file);
    // Closing flushes the text to disk, which must happen before the load reads it.
    std::fclose(file);

    char error[256] = "";
    DetectorPtr loaded(riltobcp_detector_load(path.c_str(), error, sizeof error));
    ASSERT_TRUE(loaded) << error;
    EXPECT_EQ(std::string(riltobcp_detector_module_at(loaded.get(), 0)->map_path), std::string(folder) + "/regs.map");

    const std::string missing = std::string(folder) + "/missing.txt";
    EXPECT_EQ(riltobcp_detector_load(missing.c_str(), error, sizeof error), nullptr);
    // errno is checked before the string work below, since later library calls may change it.
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(std::string(error), missing + ": No such file or directory");
    // rmdir removes only an empty folder, so the file goes first.
    std::remove(path.c_str());
    rmdir(folder);
}

TEST(DetectorFile, NamesMatchShellPatterns) {
    // The modules share an address, so each needs a port of its own to pass the duplicate check.
    const Parsed parsed = parse("top0 127.0.0.1 1 -\ntop1 127.0.0.1 2 -\nbottom0 127.0.0.1 3 -\ntop10 127.0.0.1 4 -\n");
    ASSERT_TRUE(parsed.detector);
    // Joins the names that match in file order, so one comparison checks both the set and its
    // order.
    const auto matching = [&](const char *pattern) {
        std::string names;
        for (int i = 0; i < riltobcp_detector_size(parsed.detector.get()); ++i)
            if (riltobcp_detector_matches(parsed.detector.get(), i, pattern))
                names +=
                    std::string(names.empty() ? "" : " ") + riltobcp_detector_module_at(parsed.detector.get(), i)->name;
        return names;
    };
    EXPECT_EQ(matching("top*"), "top0 top1 top10");
    // "?" stands for exactly one character, which leaves out top10.
    EXPECT_EQ(matching("top?"), "top0 top1");
    EXPECT_EQ(matching("*0"), "top0 bottom0 top10");
    // bottom0 and top10 pass the start of this pattern but do not end in 1.
    EXPECT_EQ(matching("[bt]o*1"), "top1");
    EXPECT_EQ(matching("top1"), "top1");
    EXPECT_EQ(matching("none"), "");
    // Index 9 is past the four modules, and even "*" does not match there.
    EXPECT_EQ(riltobcp_detector_matches(parsed.detector.get(), 9, "*"), 0);
}

TEST(DetectorFile, TheGroupItOpensReachesEachModuleByItsIndex) {
    emu::ModuleSetOptions options;
    options.modules = 3;
    options.module.register_bytes = 256;
    options.module.request_log_capacity = 0;
    emu::ModuleSet modules(options);
    std::string text;
    for (std::size_t m = 0; m < modules.size(); ++m) {
        // Every module holds a different byte at the same address, so a transfer sent to the wrong
        // module shows in the value read: module 2 must answer 0xA2.
        const uint8_t id[] = {static_cast<uint8_t>(0xA0 + m)};
        modules.load(m, 0x20, id);
        text += "mod" + std::to_string(m) + " 127.0.0.1 " + std::to_string(modules.port(m)) + " -\n";
    }
    const Parsed parsed = parse(text);
    ASSERT_TRUE(parsed.detector) << parsed.error;
    // Starts at a value that is neither -1 nor a module index, so the -1 below proves that the
    // call stored it.
    int failed = 99;
    riltobcp_group *group = riltobcp_detector_open_group(parsed.detector.get(), 2.0f, &failed);
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(failed, -1);
    uint8_t read_back[3] = {};
    riltobcp_transfer transfers[3];
    // The first field is the module's index in the detector file, and each transfer reads its one
    // byte into its own slot of read_back.
    for (int m = 0; m < 3; ++m) transfers[m] = {m, RILTOBCP_COMMAND_READ, 0x20, &read_back[m], 1, 0, 0};
    EXPECT_EQ(riltobcp_group_run(group, transfers, 3), 3);
    EXPECT_EQ(read_back[0], 0xA0);
    EXPECT_EQ(read_back[1], 0xA1);
    EXPECT_EQ(read_back[2], 0xA2);
    riltobcp_group_destroy(group);
}

// The example program: one row per module picked, a silent one among them.
TEST(DetectorStatusExample, PrintsOneRowPerModulePicked) {
    emu::ModuleSetOptions options;
    options.modules = 3;
    options.module.register_bytes = 256;
    options.module.request_log_capacity = 0;
    emu::ModuleSet modules(options);
    emu::RandomFaults silent;
    // At a rate of 1 each reply is dropped, so top1 times out on every run and not by chance.
    silent.drop_rate = 1;
    modules.emulator(1).set_random_faults(silent);
    const char *names[] = {"top0", "top1", "bottom0"};
    std::string text;
    for (std::size_t m = 0; m < modules.size(); ++m) {
        // The first byte differs per module, so a row printed under the wrong name would show.
        const uint8_t bytes[] = {static_cast<uint8_t>(0xB0 + m), 0x01};
        modules.load(m, 0x20, bytes);
        text += std::string(names[m]) + " 127.0.0.1 " + std::to_string(modules.port(m)) + " -\n";
    }
    char folder[] = "/tmp/detector-status.XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string path = std::string(folder) + "/det.txt";
    FILE *file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs(text.c_str(), file);
    std::fclose(file);

    // The arguments are the detector file, the address, the number of bytes and the name pattern;
    // "top*" leaves out bottom0.
    test_support::RunningProgram program(DETECTOR_STATUS_PROGRAM, {path, "0x20", "2", "top*"});
    EXPECT_EQ(program.read_line(), "top0         b0 01");
    EXPECT_EQ(program.read_line(), "top1         timeout");
    // The empty line read here stands for the end of the output: bottom0 gets no row.
    EXPECT_EQ(program.read_line(), "");
    const int status = program.wait_for_exit();
    // One silent module is enough for exit status 1, although top0 was read. WIFEXITED comes first
    // because WEXITSTATUS has a meaning only after a normal exit.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "wait status " << status;
    std::remove(path.c_str());
    rmdir(folder);
}

}  // namespace
