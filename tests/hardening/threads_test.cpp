// Separate threads, each on a connection of its own, at the same time: the
// library and the socket layer share nothing between connections but the
// trace switch (left at 0 and never touched here), so every thread must see
// only its own results. Built under ThreadSanitizer by scripts/hardening.sh.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <latch>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "emulator.h"
#include "hardening_support.h"
#include "pm_reg.h"
#include "riltobcp.h"
#include "riltobcp_protocol.h"
#include "support/bus_connection.h"
#include "support/shadow_registers.h"

namespace {

constexpr int kThreads = 8;
constexpr float kPatientTimeout = 5.0f;

// What went wrong on one thread; the first few problems are kept in words.
struct ThreadReport {
    int problems = 0;
    std::string first_problems;

    void problem(const std::string &what) {
        if (++problems <= 3) first_problems += what + "\n";
    }
};

// Runs body(thread_index, report) on `threads` threads released together, and
// joins them all before returning their reports.
template <typename Body>
std::vector<ThreadReport> run_concurrently(int threads, Body body) {
    std::vector<ThreadReport> reports(static_cast<std::size_t>(threads));
    std::latch start(threads);
    {
        std::vector<std::jthread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                start.arrive_and_wait();
                body(t, reports[static_cast<std::size_t>(t)]);
            });
        }
    }
    return reports;
}

void expect_no_problems(const std::vector<ThreadReport> &reports) {
    for (std::size_t t = 0; t < reports.size(); ++t)
        EXPECT_EQ(reports[t].problems, 0) << "thread " << t << ":\n" << reports[t].first_problems;
}

// One transaction at a random place inside [base, base + span): a write (the
// shadow follows) or a read checked against the shadow. Reports what went
// wrong; a time-out is a problem only when tolerate_timeout is false.
void random_transaction(riltobcp_header *connection, std::mt19937 &generator, test_support::ShadowRegisters &shadow,
                        uint32_t base, uint32_t span, bool tolerate_timeout, ThreadReport &report) {
    const auto length = static_cast<int>(generator() % 256);
    const uint32_t address = base + static_cast<uint32_t>(generator() % (span - static_cast<uint32_t>(length)));
    int retlen = -1;
    std::ostringstream what;
    if (generator() % 2 == 0) {
        std::vector<uint8_t> data = hardening::random_bytes(generator, static_cast<std::size_t>(length));
        const int status =
            riltobcp_write_registers(connection, static_cast<int>(address), data.data(), length, &retlen);
        // A write whose reply was lost still reached the module.
        if (status == RILTOBCP_HEADER_BYTES || (status == SOCK_TIMEOUT && tolerate_timeout)) {
            shadow.store(address, data);
            return;
        }
        what << "write of " << length << " at " << address << " gave " << status;
    } else {
        std::vector<uint8_t> data(static_cast<std::size_t>(length), 0xEE);
        const int status = riltobcp_read_registers(connection, static_cast<int>(address), data.data(), length, &retlen);
        if (status == SOCK_TIMEOUT && tolerate_timeout) return;
        if (status == length + RILTOBCP_HEADER_BYTES && data == shadow.expected(address, data.size())) return;
        what << "read of " << length << " at " << address << " gave " << status
             << (status == length + RILTOBCP_HEADER_BYTES ? " with other data" : "");
    }
    report.problem(what.str());
}

TEST(Threads, ConnectionsOfTheirOwnToOneModule) {
    constexpr int kTransactions = 1000;
    constexpr uint32_t kRegionBytes = 1024;  // each thread writes only its own region
    emu::Options options;
    options.register_bytes = kThreads * kRegionBytes;
    options.request_log_capacity = 0;
    emu::Emulator emulator(options);
    std::vector<test_support::ShadowRegisters> shadows(kThreads, test_support::ShadowRegisters(options.register_bytes));

    const auto reports = run_concurrently(kThreads, [&](int t, ThreadReport &report) {
        std::mt19937 generator(static_cast<unsigned>(100 + t));
        test_support::BusConnection connection(emulator.port(), RILTOBCP_MAX_DATA_BYTES, kPatientTimeout);
        if (connection.connect_status() != 0) return report.problem("connect failed");
        for (int i = 0; i < kTransactions; ++i)
            random_transaction(connection.get(), generator, shadows[static_cast<std::size_t>(t)],
                               static_cast<uint32_t>(t) * kRegionBytes, kRegionBytes, false, report);
    });
    expect_no_problems(reports);

    for (int t = 0; t < kThreads; ++t) {
        const uint32_t base = static_cast<uint32_t>(t) * kRegionBytes;
        EXPECT_EQ(emulator.peek(base, kRegionBytes), shadows[static_cast<std::size_t>(t)].expected(base, kRegionBytes))
            << "region of thread " << t;
    }
}

TEST(Threads, WholeLifecyclesOnModulesOfTheirOwn) {
    // Descriptors are opened and closed on every thread at once, so their
    // numbers are reused across threads all the time.
    constexpr int kCycles = 150;
    constexpr uint32_t kRegisterBytes = 1024;
    std::vector<std::unique_ptr<emu::Emulator>> modules;
    for (int t = 0; t < kThreads; ++t) {
        emu::Options options;
        options.register_bytes = kRegisterBytes;
        options.request_log_capacity = 0;
        modules.push_back(std::make_unique<emu::Emulator>(options));
    }
    const int descriptors_before = hardening::open_descriptor_count();

    const auto reports = run_concurrently(kThreads, [&](int t, ThreadReport &report) {
        std::mt19937 generator(static_cast<unsigned>(200 + t));
        test_support::ShadowRegisters shadow(kRegisterBytes);
        for (int cycle = 0; cycle < kCycles; ++cycle) {
            test_support::BusConnection connection(modules[static_cast<std::size_t>(t)]->port(),
                                                   RILTOBCP_MAX_DATA_BYTES, kPatientTimeout);
            if (connection.connect_status() != 0) return report.problem("connect failed");
            random_transaction(connection.get(), generator, shadow, 0, kRegisterBytes, false, report);
        }
    });
    expect_no_problems(reports);
    EXPECT_EQ(hardening::open_descriptor_count(), descriptors_before);
}

TEST(Threads, TimeOutsOnConnectionsOfTheirOwn) {
    // Dropped replies make each thread's socket layer move to a fresh socket
    // while the others go on with theirs.
    constexpr int kTransactions = 300;
    constexpr uint32_t kRegionBytes = 1024;
    emu::Options options;
    options.register_bytes = kThreads * kRegionBytes;
    options.request_log_capacity = 0;
    options.random_faults.seed = 5;
    options.random_faults.drop_rate = 0.05;
    emu::Emulator emulator(options);
    std::vector<test_support::ShadowRegisters> shadows(kThreads, test_support::ShadowRegisters(options.register_bytes));

    const auto reports = run_concurrently(kThreads, [&](int t, ThreadReport &report) {
        std::mt19937 generator(static_cast<unsigned>(300 + t));
        test_support::BusConnection connection(emulator.port(), RILTOBCP_MAX_DATA_BYTES, 0.02f);
        if (connection.connect_status() != 0) return report.problem("connect failed");
        for (int i = 0; i < kTransactions; ++i)
            random_transaction(connection.get(), generator, shadows[static_cast<std::size_t>(t)],
                               static_cast<uint32_t>(t) * kRegionBytes, kRegionBytes, true, report);
    });
    expect_no_problems(reports);
    EXPECT_GT(emulator.counters().dropped, 0u);
}

TEST(Threads, RegisterUtilitiesKeepTheirResultsPerThread) {
    // fits_in_bytes reports through errno, which each thread has for itself.
    char name_a[] = "control", name_b[] = "counter", name_c[] = "status";
    register_info table[] = {{name_a, 0x10, 4, 1, 1, nullptr, nullptr, nullptr},
                             {name_b, 0x14, 2, 1, 1, nullptr, nullptr, nullptr},
                             {name_c, 0x16, 1, 0, 1, nullptr, nullptr, nullptr},
                             {nullptr, 0, 0, 0, 0, nullptr, nullptr, nullptr}};
    const auto reports = run_concurrently(kThreads, [&](int t, ThreadReport &report) {
        for (int i = 0; i < 20000; ++i) {
            const bool too_big = (i + t) % 2 == 0;
            const int result = fits_in_bytes(too_big ? "256" : "255", 1);
            if (result != (too_big ? -1 : 0) || errno != (too_big ? ERANGE : 0))
                report.problem("fits_in_bytes answered for another thread");
            char input[] = "co";
            register_info *found = find_register(input, 2, table);
            char exact[] = "status";
            if (found != &table[0] || find_register(exact, 7, table) != &table[2])
                report.problem("find_register picked another entry");
        }
    });
    expect_no_problems(reports);
}

}  // namespace
