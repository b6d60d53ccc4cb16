// One sweep over N modules, two ways, in the same run: one module after the
// other with the single-connection read (sequential), and all at once with a
// group (riltobcp_group_run). Each iteration runs one sweep of each, in an
// order that alternates, and times each on its own, so load on the machine
// weighs on both alike.
//
//   sweep/modules:N/emulators:sleeping   one emulator thread per module, asleep
//                                        in ppoll between requests
//   sweep/modules:N/emulators:busy       --busy_threads threads (default 2)
//                                        spin over all N modules' sockets
//
// Every sweep reads 4 bytes from each module and checks them. Counters:
//   seq_sweeps/s, group_sweeps/s   sweeps per second of real time
//   group:seq                      the ratio of the two
//   seq_cpu_us/module, group_cpu_us/module
//                                  the client thread's CPU time per module and
//                                  sweep (CLOCK_THREAD_CPUTIME_ID; the
//                                  emulators' threads are not counted)
// Time and CPU of the benchmark library cover one iteration, both sweeps.
//
// Own flags (after the benchmark library's):
//   --busy_threads=K   serving threads of the busy-polling modules
//   --spin_us=C        the socket layer's spin cap for the run (default: its own)
#include <sys/resource.h>
#include <time.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "module_set.h"
#include "riltobcp_group.h"
#include "sock.h"
#include "support/bus_connection.h"

namespace {

constexpr uint32_t kAddress = 0x40;
constexpr int kLength = 4;
constexpr float kTimeoutSeconds = 5.0f;

std::size_t g_busy_threads = 2;
std::optional<int> g_spin_us;

double thread_cpu_seconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double wall_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

uint8_t module_byte(std::size_t module, int i) { return static_cast<uint8_t>(module * 7 + static_cast<std::size_t>(i) + 1); }

struct Elapsed {
    double wall = 0;
    double cpu = 0;
    void add(double wall_start, double cpu_start) {
        wall += wall_seconds() - wall_start;
        cpu += thread_cpu_seconds() - cpu_start;
    }
};

void sweep(benchmark::State &state) {
    const auto modules_count = static_cast<std::size_t>(state.range(0));
    const bool busy = state.range(1) != 0;
    const int previous_spin = sock_spin_cap();
    if (g_spin_us) sock_set_spin(*g_spin_us);

    emu::ModuleSetOptions options;
    options.modules = modules_count;
    options.module.register_bytes = 1024;
    options.module.request_log_capacity = 0;
    options.module.busy_poll = busy;
    options.serving_threads = busy ? std::min(g_busy_threads, modules_count) : 0;
    emu::ModuleSet modules(options);

    std::vector<std::unique_ptr<test_support::BusConnection>> connections;
    riltobcp_group *group = riltobcp_group_create(static_cast<int>(modules_count), kTimeoutSeconds);
    for (std::size_t m = 0; m < modules_count; ++m) {
        uint8_t bytes[kLength];
        for (int i = 0; i < kLength; ++i) bytes[i] = module_byte(m, i);
        modules.load(m, kAddress, bytes);
        connections.push_back(std::make_unique<test_support::BusConnection>(modules.port(m), kLength, kTimeoutSeconds));
        riltobcp_group_add(group, connections.back()->get());
    }
    std::vector<uint8_t> buffers(modules_count * kLength);
    std::vector<riltobcp_transfer> transfers(modules_count);

    const auto check = [&](const char *how) {
        for (std::size_t m = 0; m < modules_count; ++m)
            for (int i = 0; i < kLength; ++i)
                if (buffers[m * kLength + static_cast<std::size_t>(i)] != module_byte(m, i)) {
                    state.SkipWithError((std::string(how) + ": wrong data").c_str());
                    return false;
                }
        return true;
    };
    const auto sequential = [&] {
        int retlen = 0;
        for (std::size_t m = 0; m < modules_count; ++m)
            if (riltobcp_read_registers(connections[m]->get(), kAddress, &buffers[m * kLength], kLength, &retlen) !=
                kLength + 8)
                return false;
        return true;
    };
    const auto grouped = [&] {
        for (std::size_t m = 0; m < modules_count; ++m)
            transfers[m] = {static_cast<int>(m), RILTOBCP_COMMAND_READ, kAddress, &buffers[m * kLength], kLength, 0, 0};
        return riltobcp_group_run(group, transfers.data(), static_cast<int>(modules_count)) ==
               static_cast<int>(modules_count);
    };

    Elapsed seq, grp;
    bool group_first = false;
    for (auto _ : state) {
        for (int half = 0; half < 2; ++half) {
            const bool run_group = (half == 0) == group_first;
            std::fill(buffers.begin(), buffers.end(), 0);
            const double wall = wall_seconds();
            const double cpu = thread_cpu_seconds();
            const bool ok = run_group ? grouped() : sequential();
            (run_group ? grp : seq).add(wall, cpu);
            if (!ok) {
                state.SkipWithError(run_group ? "group sweep failed" : "sequential sweep failed");
                break;
            }
            if (!check(run_group ? "group" : "sequential")) break;
        }
        group_first = !group_first;
    }
    const auto sweeps = static_cast<double>(state.iterations());
    if (sweeps > 0 && seq.wall > 0 && grp.wall > 0) {
        state.counters["seq_sweeps/s"] = sweeps / seq.wall;
        state.counters["group_sweeps/s"] = sweeps / grp.wall;
        state.counters["group:seq"] = seq.wall / grp.wall;
        const double per_module = 1e6 / (sweeps * static_cast<double>(modules_count));
        state.counters["seq_cpu_us/module"] = seq.cpu * per_module;
        state.counters["group_cpu_us/module"] = grp.cpu * per_module;
    }
    riltobcp_group_destroy(group);
    connections.clear();
    sock_set_spin(previous_spin);
}

void sweep_arguments(benchmark::internal::Benchmark *b) {
    b->ArgNames({"modules", "busy"});
    for (const int busy : {0, 1})
        for (const int modules : {1, 8, 64, 256}) b->Args({modules, busy});
}

BENCHMARK(sweep)->Apply(sweep_arguments)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Takes the own flags out of argv; false on one it does not know.
bool take_own_flags(int &argc, char **argv) {
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.starts_with("--busy_threads=")) {
            g_busy_threads = std::max(1, std::atoi(argv[i] + std::strlen("--busy_threads=")));
        } else if (arg.starts_with("--spin_us=")) {
            g_spin_us = std::atoi(argv[i] + std::strlen("--spin_us="));
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    // 256 modules take about three descriptors each on this side (see module_set.h).
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    take_own_flags(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
