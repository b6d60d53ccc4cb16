// One sweep over N modules, three ways, in the same run: one module after the
// other with the single-connection read (sequential), all at once with a group
// (riltobcp_group_run), and all at once on bare connected sockets, one per
// module, with the fewest system calls a stale-safe sweep needs on them: a
// check, a send and a receive each, and a poll for all (raw), which is the
// floor of any sweep over per-module sockets. Each iteration runs one sweep of
// each, in a shuffled order, and times each on its own, so load on the
// machine weighs on all alike.
//
//   sweep/modules:N/emulators:sleeping   one emulator thread per module, asleep
//                                        in ppoll between requests
//   sweep/modules:N/emulators:busy       --busy_threads threads (default 2)
//                                        spin over all N modules' sockets
//
// Every sweep reads 4 bytes from each module and checks them. Counters:
//   seq_sweeps/s, group_sweeps/s   sweeps per second of real time
//   group:seq                      the ratio of the two
//   raw_sweeps/s                   the bare per-module sockets' sweeps per second
//   seq_cpu_us/module, group_cpu_us/module, raw_cpu_us/module
//                                  the client thread's CPU time per module and
//                                  sweep (CLOCK_THREAD_CPUTIME_ID; the
//                                  emulators' threads are not counted)
// Time and CPU of the benchmark library cover one iteration, all three sweeps.
//
// Own flags (after the benchmark library's):
//   --busy_threads=K   serving threads of the busy-polling modules
//   --spin_us=C        the socket layer's spin cap for the run (default: its own)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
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
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "module_set.h"
#include "riltobcp_group.h"
#include "riltobcp_protocol.h"
#include "sock.h"
#include "support/bus_connection.h"
#include "support/unique_fd.h"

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

uint8_t module_byte(std::size_t module, int i) {
    return static_cast<uint8_t>(module * 7 + static_cast<std::size_t>(i) + 1);
}

using test_support::UniqueFd;

UniqueFd connected_socket(uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd.get(), reinterpret_cast<const sockaddr *>(&peer), sizeof peer);
    return fd;
}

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

    // Bare connected sockets, one per module: the system calls a stale-safe
    // sweep on them cannot do without: per module a non-blocking check and a
    // send, then one poll over those still waiting and a receive from each
    // ready one.
    std::vector<UniqueFd> raw_sockets;
    for (std::size_t m = 0; m < modules_count; ++m) raw_sockets.push_back(connected_socket(modules.port(m)));
    std::vector<pollfd> waits(modules_count);
    std::vector<std::size_t> waiting_modules(modules_count);
    const auto raw = [&] {
        uint8_t request[8] = {RILTOBCP_TYPE, RILTOBCP_COMMAND_READ, RILTOBCP_ID, kLength, 0, 0, 0, kAddress};
        uint8_t reply[RILTOBCP_MAX_PACKET_BYTES];
        for (std::size_t m = 0; m < modules_count; ++m) {
            ::recv(raw_sockets[m].get(), reply, sizeof reply, MSG_DONTWAIT);
            if (::send(raw_sockets[m].get(), request, sizeof request, 0) != sizeof request) return false;
            waiting_modules[m] = m;
        }
        std::size_t waiting = modules_count;
        while (waiting > 0) {
            for (std::size_t i = 0; i < waiting; ++i) waits[i] = {raw_sockets[waiting_modules[i]].get(), POLLIN, 0};
            if (::poll(waits.data(), waiting, static_cast<int>(kTimeoutSeconds * 1000)) <= 0) return false;
            std::size_t still = 0;
            for (std::size_t i = 0; i < waiting; ++i) {
                const std::size_t m = waiting_modules[i];
                if (waits[i].revents == 0) {
                    waiting_modules[still++] = m;
                    continue;
                }
                if (::recv(raw_sockets[m].get(), reply, sizeof reply, MSG_DONTWAIT) != 8 + kLength) return false;
                std::memcpy(&buffers[m * kLength], reply + 8, kLength);
            }
            waiting = still;
        }
        return true;
    };

    enum Contestant { kSequential, kGroup, kRaw, kContestants };
    const char *names[kContestants] = {"sequential", "group", "raw"};
    Elapsed elapsed[kContestants];
    int order[kContestants] = {kSequential, kGroup, kRaw};
    std::mt19937 shuffler(1);
    for (auto _ : state) {
        std::shuffle(std::begin(order), std::end(order), shuffler);
        bool failed = false;
        for (const int contestant : order) {
            std::fill(buffers.begin(), buffers.end(), 0);
            const double wall = wall_seconds();
            const double cpu = thread_cpu_seconds();
            const bool ok = contestant == kGroup ? grouped() : contestant == kRaw ? raw() : sequential();
            elapsed[contestant].add(wall, cpu);
            if (!ok) {
                state.SkipWithError((std::string(names[contestant]) + " sweep failed").c_str());
                failed = true;
                break;
            }
            if (!check(names[contestant])) {
                failed = true;
                break;
            }
        }
        if (failed) break;
    }
    const Elapsed &seq = elapsed[kSequential];
    const Elapsed &grp = elapsed[kGroup];
    const Elapsed &floor = elapsed[kRaw];
    const auto sweeps = static_cast<double>(state.iterations());
    if (sweeps > 0 && seq.wall > 0 && grp.wall > 0) {
        state.counters["seq_sweeps/s"] = sweeps / seq.wall;
        state.counters["group_sweeps/s"] = sweeps / grp.wall;
        state.counters["group:seq"] = seq.wall / grp.wall;
        const double per_module = 1e6 / (sweeps * static_cast<double>(modules_count));
        state.counters["seq_cpu_us/module"] = seq.cpu * per_module;
        state.counters["group_cpu_us/module"] = grp.cpu * per_module;
        state.counters["raw_cpu_us/module"] = floor.cpu * per_module;
        state.counters["raw_sweeps/s"] = sweeps / floor.wall;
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
