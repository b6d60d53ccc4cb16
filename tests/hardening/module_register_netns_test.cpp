// write_module_register many times over: the utility, the module control
// component, the library and the real socket layer against the emulator on
// the fixed module port 4660, inside a private network namespace (a binary of
// its own, since the process moves into it for good). Each call opens and
// releases a module control connection; afterwards the process holds exactly
// the descriptors it held before and, in a LeakSanitizer build, nothing leaked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "emulator.h"
#include "hardening_support.h"
#include "pm_reg.h"
#include "riltobcp_protocol.h"
#include "support/case_name.h"
#include "support/netns.h"
#include "support/shadow_registers.h"

namespace {

using hardening::leaks_found_so_far;
using hardening::open_descriptor_count;
using test_support::PrintTo;

char kModuleAddress[] = "127.0.0.1";
constexpr uint16_t kModulePort = RILTOBCP_DEFAULT_PORT;
char kRegisterName[] = "threshold";

std::unique_ptr<emu::Emulator> module_on_fixed_port() {
    emu::Options options;
    options.bind_address = kModuleAddress;
    options.port = kModulePort;
    options.request_log_capacity = 0;
    return std::make_unique<emu::Emulator>(options);
}

// The first test moves the process into the namespace, before any emulator
// thread exists; without one, every test is skipped.
class ModuleRegisterWrites : public test_support::PrivateNetworkNamespaceTest {};

TEST_F(ModuleRegisterWrites, TenThousandWritesLeaveNoDescriptorOrMemoryBehind) {
    constexpr int kWrites = 10000;
    const auto module = module_on_fixed_port();
    test_support::ShadowRegisters shadow(module->register_bytes());
    std::mt19937 generator(4660);
    const int descriptors_before = open_descriptor_count();

    int failures = 0;
    for (int i = 0; i < kWrites && failures < 5; ++i) {
        const auto length = static_cast<int>(1 + generator() % 8);
        const auto address = static_cast<int>(generator() % 4096);
        register_info entry{kRegisterName, address, length, 1, 1, nullptr, nullptr, nullptr};
        std::vector<uint8_t> value = hardening::random_bytes(generator, static_cast<std::size_t>(length));
        const int result = write_module_register(kModuleAddress, &entry, value.data());
        shadow.store(static_cast<uint32_t>(address), value);
        if (result != 0) {
            ADD_FAILURE() << "write " << i << " gave " << result;
            ++failures;
        }
    }

    EXPECT_EQ(open_descriptor_count(), descriptors_before);
    EXPECT_FALSE(leaks_found_so_far());
    EXPECT_EQ(module->counters().writes_served, static_cast<uint64_t>(kWrites));
    EXPECT_EQ(module->peek(0, 4096), shadow.expected(0, 4096));
}

// The failure paths release what they took as well.
struct FailedWriteCase {
    const char *name;
    char *ip_address;
    int expected;
};

char kNotAnAddress[] = "module-7";
const FailedWriteCase kFailedWriteCases[] = {
    // No emulator runs: the kernel refuses the datagram, seen at once.
    {"nothing listens on the module port", kModuleAddress, -1},
    // psd_control_init fails before any socket exists.
    {"the address is not one", kNotAnAddress, -1},
};

class FailedModuleRegisterWrites : public ModuleRegisterWrites, public testing::WithParamInterface<FailedWriteCase> {};

TEST_P(FailedModuleRegisterWrites, LeaveNoDescriptorOrMemoryBehind) {
    const FailedWriteCase &c = GetParam();
    unsigned char value[2] = {0x12, 0x34};
    register_info entry{kRegisterName, 0x20, 2, 1, 1, nullptr, nullptr, nullptr};
    const int descriptors_before = open_descriptor_count();
    for (int i = 0; i < 1000 && !HasFailure(); ++i)
        EXPECT_EQ(write_module_register(c.ip_address, &entry, value), c.expected);
    EXPECT_EQ(open_descriptor_count(), descriptors_before);
    EXPECT_FALSE(leaks_found_so_far());
}

INSTANTIATE_TEST_SUITE_P(Cases, FailedModuleRegisterWrites, testing::ValuesIn(kFailedWriteCases),
                         test_support::CaseName());

TEST_F(ModuleRegisterWrites, ThreadsWritingAtOnceEachReachTheirRegister) {
    // Every call has its own module control connection; the calls share
    // only the module. Built under ThreadSanitizer by scripts/hardening.sh.
    constexpr int kThreads = 8;
    constexpr int kWritesPerThread = 300;
    const auto module = module_on_fixed_port();
    std::vector<int> failures(kThreads, 0);
    {
        std::vector<std::jthread> writers;
        for (int t = 0; t < kThreads; ++t) {
            writers.emplace_back([&failures, t] {
                register_info entry{kRegisterName, 0x100 + 4 * t, 4, 1, 1, nullptr, nullptr, nullptr};
                for (int i = 0; i < kWritesPerThread; ++i) {
                    unsigned char value[4] = {static_cast<unsigned char>(t), static_cast<unsigned char>(i),
                                              static_cast<unsigned char>(i >> 8), 0xAB};
                    if (write_module_register(kModuleAddress, &entry, value) != 0)
                        ++failures[static_cast<std::size_t>(t)];
                }
            });
        }
    }
    for (int t = 0; t < kThreads; ++t) {
        SCOPED_TRACE(testing::Message() << "thread " << t);
        EXPECT_EQ(failures[static_cast<std::size_t>(t)], 0);
        const int last = kWritesPerThread - 1;
        EXPECT_THAT(module->peek(0x100 + 4 * static_cast<uint32_t>(t), 4),
                    testing::ElementsAre(t, last & 0xFF, last >> 8, 0xAB));
    }
}

}  // namespace
