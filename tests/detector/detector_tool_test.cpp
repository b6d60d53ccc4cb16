// riltobcp-reg --detector: get in one sweep, one row per module; set on the
// modules --only picks; a silent module's failure beside the others' rows.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "module_set.h"
#include "register_tool.h"

namespace {

// Gives each test four emulated modules and a temporary folder with a map and a detector file that
// name them. The tool runs inside the test process, so its status and both streams can be compared
// directly.
class DetectorTool : public testing::Test {
protected:
    static constexpr std::size_t kModules = 4;  // top0, top1, top2, bottom0

    // options() is static, so it can be called here before any member has been constructed.
    DetectorTool() : modules_(options()) {}

    void SetUp() override {
        ASSERT_NE(mkdtemp(folder_), nullptr);
        write_file("regs.map", "threshold 0x0010 2 rw\nstatus 0x0020 4 r\nthr 0x0030 1 rw count=4\n");
        const char *names[] = {"top0", "top1", "top2", "bottom0"};
        std::string detector = "# the test stand\n";
        for (std::size_t m = 0; m < kModules; ++m) {
            // The tool shows these four bytes most significant first, so module 2 reads as
            // 0x00000012, which is 18.
            const uint8_t status[] = {0x00, 0x00, 0x00, static_cast<uint8_t>(0x10 + m)};
            modules_.load(m, 0x20, status);
            detector += std::string(names[m]) + " 127.0.0.1 " + std::to_string(modules_.port(m)) + " regs.map\n";
        }
        write_file("det.txt", detector);
    }
    ~DetectorTool() override {
        // A file written twice is listed twice; its second remove finds nothing, and the folder is
        // still empty for rmdir.
        for (const std::string &file : files_) std::remove(file.c_str());
        rmdir(folder_);
    }

    static emu::ModuleSetOptions options() {
        emu::ModuleSetOptions o;
        o.modules = kModules;
        o.module.register_bytes = 256;
        o.module.request_log_capacity = 0;
        return o;
    }

    void write_file(const std::string &name, const std::string &text) {
        files_.push_back(std::string(folder_) + "/" + name);
        // Mode "w" replaces a file of the same name, which lets a test swap the detector file that
        // SetUp wrote.
        FILE *file = std::fopen(files_.back().c_str(), "w");
        ASSERT_NE(file, nullptr);
        std::fputs(text.c_str(), file);
        std::fclose(file);
    }

    struct Run {
        int status;
        std::string out;
        std::string err;
    };
    Run tool(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"riltobcp-reg", "--detector", std::string(folder_) + "/det.txt"});
        std::vector<const char *> argv;
        // argv points into the strings of arguments, so that vector must not change from here
        // until the tool returns.
        for (const std::string &a : arguments) argv.push_back(a.c_str());
        std::ostringstream out, err;
        const int status = regtool::run_register_tool(static_cast<int>(argv.size()), argv.data(), out, err);
        return {status, out.str(), err.str()};
    }

    char folder_[32] = "/tmp/detector-tool.XXXXXX";
    std::vector<std::string> files_;
    emu::ModuleSet modules_;
};

TEST_F(DetectorTool, GetPrintsOneRowPerModule) {
    const Run run = tool({"get", "status"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out,
              "top0     status = 0x00000010 (16)\n"
              "top1     status = 0x00000011 (17)\n"
              "top2     status = 0x00000012 (18)\n"
              "bottom0  status = 0x00000013 (19)\n");
    EXPECT_EQ(run.err, "");
}

TEST_F(DetectorTool, SetWritesOnlyTheModulesPicked) {
    // "thresh" is a shortened name that fits only threshold; the other register, thr, is shorter
    // than it.
    const Run set = tool({"--only", "top*", "set", "thresh", "0x0123"});
    EXPECT_EQ(set.status, 0) << set.err;
    const Run get = tool({"get", "threshold"});
    EXPECT_EQ(get.out,
              "top0     threshold = 0x0123 (291)\n"
              "top1     threshold = 0x0123 (291)\n"
              "top2     threshold = 0x0123 (291)\n"
              "bottom0  threshold = 0x0000 (0)\n");
    // An array is read module after module, one line per element.
    const Run array = tool({"--only", "top1", "get", "thr"});
    EXPECT_EQ(array.status, 0) << array.err;
    // The first 22 characters end after the "(0" of element 0. The name is followed by two spaces
    // here and by five in the rows above, where bottom0 sets the column width.
    EXPECT_EQ(array.out.substr(0, 22), "top1  thr[0] = 0x00 (0");
}

TEST_F(DetectorTool, ASilentModuleFailsAloneAndSetsTheStatus) {
    emu::RandomFaults silent;
    silent.drop_rate = 1;
    // Index 2 is top2, by the order of the names in SetUp.
    modules_.emulator(2).set_random_faults(silent);
    const Run run = tool({"--timeout", "1", "get", "status"});
    // Status 3 reports a module that failed during the run, while the refusals in the next test
    // give 2.
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.out,
              "top0     status = 0x00000010 (16)\n"
              "top1     status = 0x00000011 (17)\n"
              "bottom0  status = 0x00000013 (19)\n");
    // Only the start is compared, because the port that follows the colon is not fixed.
    EXPECT_EQ(run.err.rfind("riltobcp-reg: top2: 127.0.0.1:", 0), 0u) << run.err;
}

TEST_F(DetectorTool, RefusesAPatternThatPicksNobodyAndAFileItCannotRead) {
    const Run nobody = tool({"--only", "left*", "get", "status"});
    EXPECT_EQ(nobody.status, 2);
    EXPECT_NE(nobody.err.find("no module's name matches 'left*'"), std::string::npos) << nobody.err;
    // The endpoints differ, so the repeated name alone causes the refusal.
    write_file("det.txt", "top0 127.0.0.1 4660 regs.map\ntop0 127.0.0.1 4661 regs.map\n");
    const Run duplicate = tool({"get", "status"});
    EXPECT_EQ(duplicate.status, 2);
    EXPECT_NE(duplicate.err.find("det.txt:2: module top0 is already named at line 1"), std::string::npos)
        << duplicate.err;
}

}  // namespace
