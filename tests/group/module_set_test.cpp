// Many emulated modules in one process (emu::ModuleSet) and the emulator
// program's --modules: one port each, each module its own registers.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "module_set.h"
#include "support/running_program.h"
#include "support/udp_test_client.h"

namespace {

// Reads 1 byte at 0x10 from a module; -1 when no reply came.
int read_marker(uint16_t port) {
    // A one-byte read is answered with 9 bytes, 8 of header and then the data byte at index 8. A
    // reply of another size also gives -1, which no register byte can equal.
    test_support::UdpTestClient client(port);
    client.send(test_support::read_request(1, 1, 0x10));
    const auto reply = client.receive();
    return reply && reply->size() == 9 ? (*reply)[8] : -1;
}

// Gives each module a different byte at 0x10, 0x30 for module 0 up to 0x34 for the fifth, so an
// answer from the wrong module's registers shows up as a wrong value. None of them is 0, the value
// registers start with.
void mark_modules(emu::ModuleSet &modules) {
    for (std::size_t m = 0; m < modules.size(); ++m) {
        const uint8_t marker[] = {static_cast<uint8_t>(0x30 + m)};
        modules.load(m, 0x10, marker);
    }
}

struct ServingCase {
    const char *name;
    std::size_t serving_threads;
    bool busy_poll;
};

// Names the case in gtest's messages instead of dumping its bytes.
void PrintTo(const ServingCase &c, std::ostream *os) { *os << c.name; }

class ModuleSetServing : public testing::TestWithParam<ServingCase> {};

TEST_P(ModuleSetServing, EachModuleAnswersOnItsOwnPortWithItsOwnRegisters) {
    emu::ModuleSetOptions options;
    options.modules = 5;
    options.serving_threads = GetParam().serving_threads;
    options.module.busy_poll = GetParam().busy_poll;
    options.module.register_bytes = 256;
    emu::ModuleSet modules(options);
    mark_modules(modules);
    // A set drops duplicates, so its size matches the module count only if no two modules share a
    // port.
    std::set<uint16_t> ports;
    for (std::size_t m = 0; m < modules.size(); ++m) {
        ports.insert(modules.port(m));
        EXPECT_EQ(read_marker(modules.port(m)), static_cast<int>(0x30 + m)) << "module " << m;
        // Exactly the one read above: the markers were loaded without a request, and a read served
        // by another module would be counted there. The count must already be raised when the
        // reply arrives.
        EXPECT_EQ(modules.requests_served(m), 1u);
    }
    EXPECT_EQ(ports.size(), modules.size());
}

// With five modules, two threads must each be able to serve several, while nine leave some with no
// module of their own.
INSTANTIATE_TEST_SUITE_P(Modes, ModuleSetServing,
                         testing::Values(ServingCase{"one_emulator_each", 0, false},
                                         ServingCase{"two_shared_threads", 2, false},
                                         ServingCase{"shared_threads_busy_polling", 2, true},
                                         ServingCase{"more_threads_than_modules", 9, false}),
                         [](const testing::TestParamInfo<ServingCase> &info) { return std::string(info.param.name); });

TEST(ModuleSet, AFirstPortGivesConsecutivePorts) {
    // A few tries: some port of a block may be taken by someone else.
    for (int attempt = 0; attempt < 10; ++attempt) {
        const uint16_t first = test_support::udp_port_without_listener();
        // Keeps the whole block in range: the highest start let through, 65532, ends at 65534. A
        // block past 65535 is refused with std::invalid_argument, which the catch below does not
        // take.
        if (first > 65535 - 3) continue;
        emu::ModuleSetOptions options;
        options.modules = 3;
        options.module.port = first;
        // Only first was probed, so a neighbour may be in use. The resulting std::system_error
        // leads to another try; any other exception fails the test.
        try {
            emu::ModuleSet modules(options);
            for (std::size_t m = 0; m < 3; ++m) EXPECT_EQ(modules.port(m), first + m);
            return;
        } catch (const std::system_error &) {
        }
    }
    GTEST_SKIP() << "no block of three free ports found";
}

TEST(ModuleSet, RefusesWhatItCannotServe) {
    emu::ModuleSetOptions none;
    none.modules = 0;
    EXPECT_THROW(emu::ModuleSet{none}, std::invalid_argument);

    emu::ModuleSetOptions beyond;
    beyond.modules = 3;
    // Three modules would need 65534, 65535 and 65536, and the last is no valid port.
    beyond.module.port = 65534;
    EXPECT_THROW(emu::ModuleSet{beyond}, std::invalid_argument);

    emu::ModuleSetOptions faulty_shared;
    faulty_shared.serving_threads = 1;
    // The same thread count without faults is accepted further down, so it is the random faults
    // that are refused here.
    faulty_shared.module.random_faults.drop_rate = 0.5;
    EXPECT_THROW(emu::ModuleSet{faulty_shared}, std::invalid_argument);

    emu::ModuleSetOptions shared;
    shared.serving_threads = 1;
    // Built outside the check, so construction with shared threads must succeed and only the
    // emulator() call may throw.
    emu::ModuleSet modules(shared);
    EXPECT_THROW(modules.emulator(0), std::logic_error);
}

uint16_t port_from_listening_line(const std::string &line) {
    const std::string prefix = "listening udp 127.0.0.1:";
    if (line.rfind(prefix, 0) != 0) return 0;
    return static_cast<uint16_t>(std::stoi(line.substr(prefix.size())));
}

TEST(EmulatorProgramModules, AnnouncesOnePortPerModuleAndServesEach) {
    // Port 0 lets the kernel choose, so the announced lines are the only way to learn the ports.
    test_support::RunningProgram program(RILTOBCP_EMULATOR_PROGRAM, {"--modules", "4", "--port", "0"});
    std::set<uint16_t> ports;
    for (int m = 0; m < 4; ++m) {
        const std::string line = program.read_line();
        const uint16_t port = port_from_listening_line(line);
        ASSERT_NE(port, 0) << line;
        ports.insert(port);
        EXPECT_EQ(read_marker(port), 0) << line;  // registers start at 0
    }
    EXPECT_EQ(ports.size(), 4u);
    const int status = program.stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
}

struct UsageCase {
    const char *name;
    std::vector<std::string> arguments;
};

// Names the case in gtest's messages instead of dumping its bytes.
void PrintTo(const UsageCase &c, std::ostream *os) { *os << c.name; }

class EmulatorProgramModulesRefused : public testing::TestWithParam<UsageCase> {};

TEST_P(EmulatorProgramModulesRefused, WithStatus2) {
    test_support::RunningProgram program(RILTOBCP_EMULATOR_PROGRAM, GetParam().arguments);
    EXPECT_EQ(program.read_line(), "");
    // Waits without stopping the program, since it has to end by itself after refusing its
    // arguments.
    const int status = program.wait_for_exit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << "wait status " << status;
}

INSTANTIATE_TEST_SUITE_P(Cases, EmulatorProgramModulesRefused,
                         testing::Values(UsageCase{"zero_modules", {"--modules", "0", "--port", "0"}},
                                         UsageCase{"not_a_number", {"--modules", "many", "--port", "0"}},
                                         UsageCase{"with_the_data_port",
                                                   {"--modules", "2", "--port", "0", "--data-port", "0"}}),
                         [](const testing::TestParamInfo<UsageCase> &info) { return std::string(info.param.name); });

}  // namespace
