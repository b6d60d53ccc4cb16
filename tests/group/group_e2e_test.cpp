// Sweeps of a group over the real socket layer against in-process emulated
// modules on loopback: every module must get its own data, faulty modules
// must cost the sweep one time-out and never spoil another module's result,
// and no stale, duplicated or foreign reply may ever be taken.
//
// Descriptors: the modules' side costs two per module (socket and eventfd)
// with one emulator each, one per module on shared threads; the client
// SOCK_UDP_POOL_SIZE per connection, and one more for a while after each
// time-out. The fixture raises the soft RLIMIT_NOFILE to the hard limit.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "module_set.h"
#include "riltobcp_group.h"
#include "riltobcp_protocol.h"

namespace {

constexpr std::size_t kRegisterBytes = 4096;

// Contents that differ from module to module and from address to address,
// so a reply from another module, or to another request, cannot pass.
uint8_t pattern(std::size_t module, std::size_t address) {
    return static_cast<uint8_t>(module * 131 + address * 7 + (address >> 8) * 13 + 1);
}

std::vector<uint8_t> pattern_block(std::size_t module, uint32_t address, std::size_t length) {
    std::vector<uint8_t> bytes(length);
    for (std::size_t i = 0; i < length; ++i) bytes[i] = pattern(module, (address + i) % kRegisterBytes);
    return bytes;
}

void load_patterns(emu::ModuleSet &modules) {
    for (std::size_t m = 0; m < modules.size(); ++m) modules.load(m, 0, pattern_block(m, 0, kRegisterBytes));
}

struct GroupDeleter {
    void operator()(riltobcp_group *group) const { riltobcp_group_destroy(group); }
};
using GroupPtr = std::unique_ptr<riltobcp_group, GroupDeleter>;

// A group that opened one connection to each module of the set.
GroupPtr open_group(const emu::ModuleSet &modules, float timeout_seconds) {
    GroupPtr group(riltobcp_group_create(static_cast<int>(modules.size()), timeout_seconds));
    if (!group) return group;
    for (std::size_t m = 0; m < modules.size(); ++m) {
        const int index = riltobcp_group_open(group.get(), "127.0.0.1", modules.port(m));
        EXPECT_EQ(index, static_cast<int>(m)) << "module " << m << ": " << std::strerror(errno);
    }
    return group;
}

class GroupSweep : public testing::Test {
protected:
    static void SetUpTestSuite() {
        rlimit limit{};
        if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
            limit.rlim_cur = limit.rlim_max;
            setrlimit(RLIMIT_NOFILE, &limit);
        }
    }
};

emu::ModuleSetOptions module_options(std::size_t count, std::size_t serving_threads) {
    emu::ModuleSetOptions options;
    options.modules = count;
    options.serving_threads = serving_threads;
    options.module.register_bytes = kRegisterBytes;
    options.module.request_log_capacity = 0;
    return options;
}

TEST_F(GroupSweep, TwoHundredFiftySixModulesEachGetTheirOwnData) {
    constexpr std::size_t kModules = 256;
    emu::ModuleSet modules(module_options(kModules, 4));
    load_patterns(modules);
    std::set<uint16_t> ports;
    for (std::size_t m = 0; m < kModules; ++m) ports.insert(modules.port(m));
    ASSERT_EQ(ports.size(), kModules);

    GroupPtr group = open_group(modules, 5.0f);
    ASSERT_TRUE(group);
    ASSERT_EQ(riltobcp_group_size(group.get()), static_cast<int>(kModules));

    // The same read everywhere, then reads and writes of every size from 0 to
    // above two blocks, at addresses of their own, with a shadow of the writes.
    std::vector<std::vector<uint8_t>> shadows;
    for (std::size_t m = 0; m < kModules; ++m) shadows.push_back(pattern_block(m, 0, kRegisterBytes));
    std::vector<std::vector<uint8_t>> buffers(kModules);
    std::vector<riltobcp_transfer> transfers(kModules);
    std::mt19937 generator(256);
    for (int sweep = 0; sweep < 6; ++sweep) {
        std::vector<bool> is_read(kModules);
        for (std::size_t m = 0; m < kModules; ++m) {
            const bool uniform = sweep == 0;
            const int length = uniform ? 4 : static_cast<int>(generator() % 700);
            const auto address = uniform ? 0x10u : static_cast<uint32_t>(generator() % (kRegisterBytes - 700));
            is_read[m] = uniform || generator() % 2 == 0;
            buffers[m].assign(static_cast<std::size_t>(length), 0xEE);
            if (!is_read[m]) {
                for (uint8_t &byte : buffers[m]) byte = static_cast<uint8_t>(generator());
                std::copy(buffers[m].begin(), buffers[m].end(), shadows[m].begin() + address);
            }
            transfers[m] =
                riltobcp_transfer{static_cast<int>(m),
                                  static_cast<uint8_t>(is_read[m] ? RILTOBCP_COMMAND_READ : RILTOBCP_COMMAND_WRITE),
                                  address,
                                  buffers[m].data(),
                                  length,
                                  -99,
                                  -99};
        }
        // The list goes out in a shuffled order: results follow the transfer, not the position.
        std::shuffle(transfers.begin(), transfers.end(), generator);
        ASSERT_EQ(riltobcp_group_run(group.get(), transfers.data(), static_cast<int>(kModules)),
                  static_cast<int>(kModules))
            << "sweep " << sweep;
        for (const riltobcp_transfer &t : transfers) {
            const auto m = static_cast<std::size_t>(t.module);
            const int blocks = std::max(1, (t.length + RILTOBCP_MAX_DATA_BYTES - 1) / RILTOBCP_MAX_DATA_BYTES);
            const int expected = blocks * RILTOBCP_HEADER_BYTES + (is_read[m] ? t.length : 0);
            ASSERT_EQ(t.result, expected) << "sweep " << sweep << ", module " << m << ", length " << t.length;
            ASSERT_EQ(t.error, 0);
            if (is_read[m]) {
                ASSERT_EQ(buffers[m], std::vector<uint8_t>(shadows[m].begin() + t.address,
                                                           shadows[m].begin() + t.address + t.length))
                    << "sweep " << sweep << ", module " << m;
            }
        }
    }
    for (std::size_t m = 0; m < kModules; ++m) ASSERT_EQ(modules.peek(m, 0, kRegisterBytes), shadows[m]) << m;
}

// Each module in the fault sweep, by what it does to its replies.
enum class Behaviour { healthy, silent, drops_some, duplicates, late };

struct FaultyDetector {
    static constexpr float kTimeout = 0.4f;
    static constexpr int kSilent = 4;

    std::vector<Behaviour> behaviours;
    std::unique_ptr<emu::ModuleSet> modules;

    FaultyDetector() {
        for (int i = 0; i < kSilent; ++i) behaviours.push_back(Behaviour::silent);
        behaviours.insert(behaviours.end(), {Behaviour::drops_some, Behaviour::duplicates, Behaviour::late});
        behaviours.resize(24, Behaviour::healthy);
        std::mt19937 generator(7);
        std::shuffle(behaviours.begin(), behaviours.end(), generator);
        modules = std::make_unique<emu::ModuleSet>(module_options(behaviours.size(), 0));
        load_patterns(*modules);
        for (std::size_t m = 0; m < behaviours.size(); ++m) {
            emu::RandomFaults faults;
            faults.seed = m + 1;
            switch (behaviours[m]) {
            case Behaviour::healthy: continue;
            case Behaviour::silent: faults.drop_rate = 1; break;
            case Behaviour::drops_some: faults.drop_rate = 0.05; break;
            case Behaviour::duplicates: faults.duplicate_rate = 1; break;
            case Behaviour::late:
                // Later than the sweep: the reply lands during a later sweep.
                faults.delay_rate = 0.2;
                faults.delay_by = std::chrono::milliseconds(500);
                break;
            }
            modules->emulator(m).set_random_faults(faults);
        }
    }
};

TEST_F(GroupSweep, FaultyModulesCostOneTimeOutAndNoWrongDataIsEverTaken) {
    FaultyDetector detector;
    const std::size_t count = detector.behaviours.size();
    GroupPtr group = open_group(*detector.modules, FaultyDetector::kTimeout);
    ASSERT_TRUE(group);

    std::vector<std::vector<uint8_t>> buffers(count);
    std::vector<riltobcp_transfer> transfers(count);
    std::mt19937 generator(99);
    int wrong_data_taken = 0;
    int healthy_failures = 0;
    int silent_answers = 0;
    std::vector<int> timeouts(count, 0);
    double slowest_sweep = 0;
    constexpr int kSweeps = 30;
    for (int sweep = 0; sweep < kSweeps; ++sweep) {
        for (std::size_t m = 0; m < count; ++m) {
            // Another address every sweep, so a reply meant for an earlier sweep carries other bytes.
            const int length = 1 + static_cast<int>(generator() % 400);
            const auto address = static_cast<uint32_t>(generator() % (kRegisterBytes - 400));
            buffers[m].assign(static_cast<std::size_t>(length), 0xEE);
            transfers[m] = riltobcp_transfer{
                static_cast<int>(m), RILTOBCP_COMMAND_READ, address, buffers[m].data(), length, -99, -99};
        }
        const auto start = std::chrono::steady_clock::now();
        riltobcp_group_run(group.get(), transfers.data(), static_cast<int>(count));
        slowest_sweep =
            std::max(slowest_sweep, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        for (std::size_t m = 0; m < count; ++m) {
            const riltobcp_transfer &t = transfers[m];
            const Behaviour behaviour = detector.behaviours[m];
            if (t.result >= 0 && buffers[m] != pattern_block(m, t.address, static_cast<std::size_t>(t.length))) {
                ++wrong_data_taken;
                ADD_FAILURE() << "sweep " << sweep << ": module " << m << " gave wrong data";
            }
            if (t.result == SOCK_TIMEOUT) ++timeouts[m];
            if (behaviour == Behaviour::silent && t.result != SOCK_TIMEOUT) ++silent_answers;
            if ((behaviour == Behaviour::healthy || behaviour == Behaviour::duplicates) && t.result < 0) {
                ++healthy_failures;
                ADD_FAILURE() << "sweep " << sweep << ": module " << m << " (" << static_cast<int>(behaviour)
                              << ") gave " << t.result << " length " << t.length;
            }
        }
    }
    EXPECT_EQ(wrong_data_taken, 0);
    EXPECT_EQ(healthy_failures, 0);
    EXPECT_EQ(silent_answers, 0);
    // Four silent modules one after another would take four time-outs; the
    // sweep waits for them together.
    EXPECT_LT(slowest_sweep, 2.5 * FaultyDetector::kTimeout) << "a silent module cost more than one time-out";
    // The faults really happened: late replies were missed, and some landed in later sweeps.
    for (std::size_t m = 0; m < count; ++m) {
        const emu::Counters counters = detector.modules->emulator(m).counters();
        if (detector.behaviours[m] == Behaviour::drops_some) {
            EXPECT_GT(counters.dropped, 0u) << "module " << m;
            // Every dropped reply timed out; a loaded machine may add a late one.
            EXPECT_GE(static_cast<uint64_t>(timeouts[m]), counters.dropped) << "module " << m;
        }
        if (detector.behaviours[m] == Behaviour::late) {
            EXPECT_GT(counters.delayed, 0u) << "module " << m;
            EXPECT_GE(static_cast<uint64_t>(timeouts[m]), counters.delayed) << "module " << m;
        }
        if (detector.behaviours[m] == Behaviour::duplicates) {
            EXPECT_GE(counters.duplicated, static_cast<uint64_t>(kSweeps));
        }
    }
}

// A forged reply, well formed and for the very request, from another port of
// the module's host: the connection hears only the module, so the module's
// own silence is what the sweep reports.
TEST_F(GroupSweep, AReplyFromAnyoneButTheModuleIsNeverTaken) {
    const int impostor = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(impostor, 0);
    emu::ModuleSetOptions options = module_options(3, 0);
    options.module.on_request = [impostor](const emu::RequestEvent &event) {
        if (!event.is_request) return;
        std::vector<uint8_t> forged = {RILTOBCP_TYPE, RILTOBCP_COMMAND_READ, RILTOBCP_ID, event.length, 0, 0, 0, 0};
        const uint32_t address = htonl(event.address);
        std::memcpy(forged.data() + RILTOBCP_OFFSET_ADDRESS, &address, sizeof address);
        forged.resize(forged.size() + event.length, 0x66);
        ::sendto(impostor, forged.data(), forged.size(), 0, reinterpret_cast<const sockaddr *>(&event.peer),
                 sizeof event.peer);
    };
    emu::ModuleSet modules(options);
    load_patterns(modules);
    emu::RandomFaults silent;
    silent.drop_rate = 1;
    modules.emulator(1).set_random_faults(silent);

    GroupPtr group = open_group(modules, 0.5f);
    ASSERT_TRUE(group);
    for (int sweep = 0; sweep < 5; ++sweep) {
        std::vector<std::vector<uint8_t>> buffers(3, std::vector<uint8_t>(16, 0xEE));
        std::vector<riltobcp_transfer> transfers;
        for (int m = 0; m < 3; ++m)
            transfers.push_back({m, RILTOBCP_COMMAND_READ, 0x40u * static_cast<uint32_t>(sweep + 1),
                                 buffers[static_cast<std::size_t>(m)].data(), 16, -99, -99});
        EXPECT_EQ(riltobcp_group_run(group.get(), transfers.data(), 3), 2);
        EXPECT_EQ(transfers[1].result, SOCK_TIMEOUT) << "sweep " << sweep;
        EXPECT_EQ(buffers[1], std::vector<uint8_t>(16, 0xEE)) << "sweep " << sweep;
        for (const int m : {0, 2})
            EXPECT_EQ(buffers[static_cast<std::size_t>(m)],
                      pattern_block(static_cast<std::size_t>(m), transfers[static_cast<std::size_t>(m)].address, 16));
    }
    modules.stop();
    ::close(impostor);
}

}  // namespace
