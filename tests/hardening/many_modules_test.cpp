// One process, one thread, 64 modules: 64 in-process emulators on distinct
// ephemeral ports, one connection to each, transactions interleaved across
// them in a shuffled order every round. Every read must give that module's
// own contents, and at the end every module holds exactly what was written
// to it and has served exactly the requests sent to it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <random>
#include <set>
#include <vector>

#include "emulator.h"
#include "hardening_support.h"
#include "riltobcp.h"
#include "riltobcp_protocol.h"
#include "support/bus_connection.h"
#include "support/shadow_registers.h"

namespace {

// Drives 64 emulators from one loop, with a single seeded generator choosing the order, direction,
// length, address and data of the transactions. Each Module pairs an emulator with a shadow copy
// of its registers and a connection to it. Both copies start from the same contents, writes go to
// both, and reads are compared with the shadow. Once the rounds are over, the emulator's own
// memory and request counter are checked against the shadow and the count kept here.
constexpr int kModules = 64;
constexpr int kRounds = 40;
constexpr std::size_t kRegisterBytes = 1024;
constexpr float kPatientTimeout = 5.0f;

struct Module {
    explicit Module(int index) : emulator(options()), shadow(kRegisterBytes) {
        // Contents that differ from module to module, so a reply from the
        // wrong module cannot pass for the right one.
        std::vector<uint8_t> contents(kRegisterBytes);
        // Module 0 starts 1, 12, 23 and module 1 starts 38, 49, 60. Since 37 is odd, index * 37
        // differs modulo 256 for all 64 indexes, so at the same offset no two modules begin with
        // the same byte.
        for (std::size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<uint8_t>(index * 37 + i * 11 + 1);
        emulator.load(0, contents);
        shadow.store(0, contents);
        connection =
            std::make_unique<test_support::BusConnection>(emulator.port(), RILTOBCP_MAX_DATA_BYTES, kPatientTimeout);
    }

    static emu::Options options() {
        emu::Options o;
        o.register_bytes = kRegisterBytes;
        o.request_log_capacity = 0;
        return o;
    }

    // Members are destroyed in reverse order, so the connection closes while its emulator still
    // exists. Keep the emulator declared first.
    emu::Emulator emulator;
    test_support::ShadowRegisters shadow;
    std::unique_ptr<test_support::BusConnection> connection;
    uint64_t requests_sent = 0;
};

TEST(ManyModules, SixtyFourModulesInterleavedEachAnswersForItself) {
    std::vector<std::unique_ptr<Module>> modules;
    std::set<uint16_t> ports;
    for (int i = 0; i < kModules; ++i) {
        modules.push_back(std::make_unique<Module>(i));
        ports.insert(modules.back()->emulator.port());
        ASSERT_EQ(modules.back()->connection->connect_status(), 0) << "module " << i;
    }
    // A set drops duplicates, so a smaller size means two emulators reported the same port.
    ASSERT_EQ(ports.size(), static_cast<std::size_t>(kModules));

    std::mt19937 generator(64);
    std::vector<int> order(kModules);
    std::iota(order.begin(), order.end(), 0);
    int wrong = 0;
    // The limit of 5 is tested between rounds only; a round that has begun still visits all 64
    // modules.
    for (int round = 0; round < kRounds && wrong < 5; ++round) {
        std::shuffle(order.begin(), order.end(), generator);
        for (const int index : order) {
            Module &module = *modules[static_cast<std::size_t>(index)];
            const auto length = static_cast<int>(generator() % 256);
            // Address and length are drawn independently, so a transfer may run past the end: 1000
            // plus 100 bytes exceeds 1024. The shadow must treat such a range as the emulator
            // does.
            const auto address = static_cast<uint32_t>(generator() % kRegisterBytes);
            int retlen = -1;
            // Counted before the call, so zero-length and failed transactions are included in the
            // final comparison.
            ++module.requests_sent;
            if (generator() % 2 == 0) {
                std::vector<uint8_t> data = hardening::random_bytes(generator, static_cast<std::size_t>(length));
                const int status = riltobcp_write_registers(module.connection->get(), static_cast<int>(address),
                                                            data.data(), length, &retlen);
                module.shadow.store(address, data);
                // A write is expected to give 8 whatever its length, while the status of a read
                // grows with the length.
                if (status != 8) {
                    ADD_FAILURE() << "module " << index << ", round " << round << ": write gave " << status;
                    ++wrong;
                }
            } else {
                // Bytes that a read leaves untouched stay 0xEE and show up as a mismatch unless
                // the register holds that value.
                std::vector<uint8_t> data(static_cast<std::size_t>(length), 0xEE);
                const int status = riltobcp_read_registers(module.connection->get(), static_cast<int>(address),
                                                           data.data(), length, &retlen);
                if (status != length + RILTOBCP_HEADER_BYTES || data != module.shadow.expected(address, data.size())) {
                    ADD_FAILURE() << "module " << index << ", round " << round << ": read gave " << status
                                  << (status == length + RILTOBCP_HEADER_BYTES ? " with another module's data" : "");
                    ++wrong;
                }
            }
        }
    }

    for (int i = 0; i < kModules; ++i) {
        SCOPED_TRACE(testing::Message() << "module " << i);
        Module &module = *modules[static_cast<std::size_t>(i)];
        // Exact equality, so a request that was lost or served twice fails here even if the data
        // came out right.
        EXPECT_EQ(module.emulator.counters().requests_served(), module.requests_sent);
        EXPECT_EQ(module.emulator.peek(0, kRegisterBytes), module.shadow.expected(0, kRegisterBytes));
    }
}

}  // namespace
