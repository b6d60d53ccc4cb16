// Many connection lifecycles through the library and the real socket layer,
// against the in-process emulator on loopback: each cycle opens, connects,
// runs a transaction, disconnects and closes. Afterwards the process holds
// exactly the descriptors it held before, and (in a LeakSanitizer build)
// nothing that was allocated is unreachable.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "emulator.h"
#include "hardening_support.h"
#include "riltobcp.h"
#include "riltobcp_protocol.h"
#include "support/bus_connection.h"
#include "support/case_name.h"
#include "support/running_program.h"
#include "support/shadow_registers.h"

namespace {

using hardening::leaks_found_so_far;
using hardening::open_descriptor_count;
using test_support::PrintTo;
using testing::ElementsAreArray;

constexpr float kPatientTimeout = 5.0f;  // for exchanges meant to succeed, also on a slow sanitised machine
constexpr float kShortTimeout = 0.005f;  // for replies that are never coming

class ConnectionCycles : public testing::Test {
protected:
    emu::Emulator emulator_;  // its socket and thread exist before the first count
};

TEST_F(ConnectionCycles, TenThousandAnsweredCyclesLeaveNoDescriptorOrMemoryBehind) {
    constexpr int kCycles = 10000;
    std::mt19937 generator(7);
    test_support::ShadowRegisters shadow(emulator_.register_bytes());
    const int descriptors_before = open_descriptor_count();
    ASSERT_GT(descriptors_before, 0);

    int failures = 0;
    for (int cycle = 0; cycle < kCycles && failures < 5; ++cycle) {
        const auto length = static_cast<int>(generator() % 256);
        const auto address = static_cast<uint32_t>(generator() % emulator_.register_bytes());
        test_support::BusConnection connection(emulator_.port(), length, kPatientTimeout);
        if (connection.connect_status() != 0) {
            ADD_FAILURE() << "cycle " << cycle << ": connect gave " << connection.connect_status();
            ++failures;
            continue;
        }
        int retlen = -1;
        if (cycle % 2 == 0) {
            std::vector<uint8_t> data = hardening::random_bytes(generator, static_cast<std::size_t>(length));
            const int status =
                riltobcp_write_registers(connection.get(), static_cast<int>(address), data.data(), length, &retlen);
            shadow.store(address, data);
            if (status != 8) {
                ADD_FAILURE() << "cycle " << cycle << ": write gave " << status;
                ++failures;
            }
        } else {
            std::vector<uint8_t> data(static_cast<std::size_t>(length), 0xEE);
            const int status =
                riltobcp_read_registers(connection.get(), static_cast<int>(address), data.data(), length, &retlen);
            if (status != length + RILTOBCP_HEADER_BYTES || data != shadow.expected(address, data.size())) {
                ADD_FAILURE() << "cycle " << cycle << ": read gave " << status << " or other data";
                ++failures;
            }
        }
    }

    EXPECT_EQ(open_descriptor_count(), descriptors_before);
    EXPECT_FALSE(leaks_found_so_far());
    EXPECT_EQ(emulator_.counters().requests_served(), static_cast<uint64_t>(kCycles));
}

// The paths that end early must give back what they took as well.
struct FailedCycleCase {
    const char *name;
    int cycles;
    void (*run)(emu::Emulator &emulator);
};

const FailedCycleCase kFailedCycleCases[] = {
    {"connect fails: the address is not one", 2000,
     [](emu::Emulator &) {
         riltobcp_header connection;
         char not_an_address[] = "module-7";
         riltobcp_open(&connection, not_an_address, RILTOBCP_DEFAULT_PORT, 16);
         EXPECT_LT(riltobcp_connect(&connection), 0);
         riltobcp_close(&connection);  // the owner closes a connection that did not connect
     }},
    {"reply dropped: the read times out, the layer moves to a fresh socket", 200,
     [](emu::Emulator &emulator) {
         emulator.script(emu::Fault::drop());
         test_support::BusConnection connection(emulator.port(), 4, kShortTimeout);
         uint8_t data[4];
         int retlen = -1;
         EXPECT_EQ(riltobcp_read_registers(connection.get(), 0x10, data, 4, &retlen), SOCK_TIMEOUT);
     }},
    {"reply truncated: the write's header read fails", 2000,
     [](emu::Emulator &emulator) {
         emulator.script(emu::Fault::truncate(3));
         test_support::BusConnection connection(emulator.port(), 4, kPatientTimeout);
         uint8_t data[4] = {1, 2, 3, 4};
         int retlen = -1;
         EXPECT_EQ(riltobcp_write_registers(connection.get(), 0x10, data, 4, &retlen), -1);
     }},
    {"no module listens: the kernel refuses the datagram", 2000,
     [](emu::Emulator &) {
         // The refusal comes back at once as a failure, not a time-out.
         static const uint16_t silent_port = test_support::udp_port_without_listener();
         test_support::BusConnection connection(silent_port, 4, kPatientTimeout);
         uint8_t data[4];
         int retlen = -1;
         EXPECT_LT(riltobcp_read_registers(connection.get(), 0x10, data, 4, &retlen), 0);
     }},
};

class FailedConnectionCycles : public ConnectionCycles, public testing::WithParamInterface<FailedCycleCase> {};

TEST_P(FailedConnectionCycles, FailedCyclesLeaveNoDescriptorOrMemoryBehind) {
    const FailedCycleCase &c = GetParam();
    const int descriptors_before = open_descriptor_count();
    for (int cycle = 0; cycle < c.cycles && !HasFailure(); ++cycle) c.run(emulator_);
    EXPECT_EQ(open_descriptor_count(), descriptors_before);
    EXPECT_FALSE(leaks_found_so_far());
}

INSTANTIATE_TEST_SUITE_P(Cases, FailedConnectionCycles, testing::ValuesIn(kFailedCycleCases), test_support::CaseName());

}  // namespace
