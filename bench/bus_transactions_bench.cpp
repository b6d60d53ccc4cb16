// Register reads and writes through the library against the emulator over
// loopback, with the socket layer's spinning receive off and on, beside a bare
// send/receive ping-pong of the same datagrams and the peer library (libmodbus,
// TCP loopback to a server of its own) moving the same bytes.
//
//   library_read/bytes:N/spin_us:C    the library with spin cap C (0: off)
//   library_write/bytes:N/spin_us:C
//   raw_read/bytes:N, raw_write/...   the same datagrams over a bare blocking socket
//   peer_read/bytes:N, peer_write/... libmodbus; N bytes as registers, see peer_modbus.h
//   side_by_side_read/bytes:N, ..._write
//       one transaction of each contestant per iteration, in a random order,
//       each timed on its own, so load on the machine weighs on all alike:
//       rates spin/s, nospin/s, raw/s, peer/s, and the ratios between them
//       (spin:raw = library with spinning / raw, and so on)
//
// Time is real time: a client spends much of a transaction asleep in a receive.
// CPU is the client thread's own CPU time per transaction (spinning included;
// the emulator's and the peer server's threads are not counted); for
// side_by_side, Time and CPU cover one iteration, four transactions.
//
// Own flags (after the benchmark library's):
//   --emulator_busy_poll   the in-process emulator, and the peer's server, spin
//                          instead of sleeping in the kernel
//   --emulator_port=N      use an emulator already serving on 127.0.0.1:N (for
//                          instance one pinned to another core with taskset;
//                          see run_on_separate_cores.sh) instead of starting one
//   --peer_server_cpu=N    pin the peer's server thread to processor N
//   --fail_on_allocation   exit 1 when a library or raw transaction allocated
//
// Built without libmodbus, the peer contestant is left out (and said to be).
#include <sched.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "allocation_counter.h"
#if RILTOBCP_BENCH_PEER
#include "peer_modbus.h"
#endif
#include "emulator.h"
#include "ratio_reporter.h"
#include "raw_client.h"
#include "riltobcp_protocol.h"
#include "sock.h"
#include "support/bus_connection.h"
#include "support/spin_cap.h"

namespace {

constexpr uint32_t kBlockAddress = 0x1000;
constexpr float kTimeoutSeconds = 5.0f;
constexpr uint8_t kWriteFill = 0x5A;
constexpr int kLengths[] = {4, RILTOBCP_MAX_DATA_BYTES};

struct Setup {
    uint16_t emulator_port = 0;
    bool busy_poll = false;  // the peer's server follows the emulator's mode
    std::optional<int> peer_server_cpu;
};
Setup g_setup;
std::vector<std::string> g_allocating_benchmarks;

// Counts the allocations of one timed loop and reports them per transaction;
// a benchmark whose own thread allocated fails --fail_on_allocation when the
// transactions are ours (the peer's are only reported).
class AllocationScope {
public:
    AllocationScope(benchmark::State &state, std::string benchmark, bool ours = true)
        : state_(state),
          benchmark_(std::move(benchmark)),
          ours_(ours),
          thread_start_(bench::thread_allocations()),
          process_start_(bench::process_allocations()) {}

    ~AllocationScope() {
        if (!bench::allocation_counting_enabled() || state_.iterations() == 0) return;
        const uint64_t thread = bench::thread_allocations() - thread_start_;
        const uint64_t process = bench::process_allocations() - process_start_;
        const auto per_transaction = [&](uint64_t count) {
            return static_cast<double>(count) / static_cast<double>(state_.iterations());
        };
        state_.counters["allocs/txn"] = per_transaction(thread);
        state_.counters["process_allocs/txn"] = per_transaction(process);
        if (thread != 0 && ours_) g_allocating_benchmarks.push_back(benchmark_);
    }

private:
    benchmark::State &state_;
    std::string benchmark_;
    bool ours_;
    uint64_t thread_start_;
    uint64_t process_start_;
};

std::string run_name(const char *benchmark, const benchmark::State &state, bool with_spin) {
    std::string name = std::string(benchmark) + "/bytes:" + std::to_string(state.range(0));
    if (with_spin) name += "/spin_us:" + std::to_string(state.range(1));
    return name;
}

// ---- each contestant alone ----

void library_read(benchmark::State &state) {
    const int length = static_cast<int>(state.range(0));
    const test_support::SpinCap cap(static_cast<int>(state.range(1)));
    test_support::BusConnection connection(g_setup.emulator_port, length, kTimeoutSeconds);
    std::vector<uint8_t> block(static_cast<std::size_t>(length));
    int retlen = 0;
    {
        AllocationScope allocations(state, run_name("library_read", state, true));
        for (auto _ : state) {
            const int status = riltobcp_read_registers(connection.get(), kBlockAddress, block.data(), length, &retlen);
            if (status != length + RILTOBCP_HEADER_BYTES) {
                state.SkipWithError("read failed");
                break;
            }
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void library_write(benchmark::State &state) {
    const int length = static_cast<int>(state.range(0));
    const test_support::SpinCap cap(static_cast<int>(state.range(1)));
    test_support::BusConnection connection(g_setup.emulator_port, length, kTimeoutSeconds);
    std::vector<uint8_t> block(static_cast<std::size_t>(length), kWriteFill);
    int retlen = 0;
    {
        AllocationScope allocations(state, run_name("library_write", state, true));
        for (auto _ : state) {
            const int status = riltobcp_write_registers(connection.get(), kBlockAddress, block.data(), length, &retlen);
            if (status != RILTOBCP_HEADER_BYTES) {
                state.SkipWithError("write failed");
                break;
            }
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void raw_exchange(benchmark::State &state, const char *benchmark, const std::vector<uint8_t> &request,
                  std::size_t expected_reply) {
    bench::RawClient client(g_setup.emulator_port);
    if (!client.connected()) {
        state.SkipWithError("socket");
        return;
    }
    std::vector<uint8_t> reply(RILTOBCP_MAX_PACKET_BYTES);
    {
        AllocationScope allocations(state, run_name(benchmark, state, false));
        for (auto _ : state) {
            if (!client.exchange(request, reply, expected_reply)) {
                state.SkipWithError("exchange failed");
                break;
            }
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void raw_read(benchmark::State &state) {
    const int length = static_cast<int>(state.range(0));
    raw_exchange(state, "raw_read", bench::bus_read_request(kBlockAddress, length),
                 static_cast<std::size_t>(length) + RILTOBCP_HEADER_BYTES);
}

void raw_write(benchmark::State &state) {
    const int length = static_cast<int>(state.range(0));
    raw_exchange(state, "raw_write", bench::bus_write_request(kBlockAddress, length, kWriteFill),
                 RILTOBCP_HEADER_BYTES);
}

enum class Direction { read, write };

#if RILTOBCP_BENCH_PEER
void peer_transactions(benchmark::State &state, Direction direction) {
    const int length = static_cast<int>(state.range(0));
    const int registers =
        direction == Direction::read ? bench::peer_read_registers_for(length) : bench::peer_write_registers_for(length);
    bench::PeerServer server(g_setup.busy_poll, g_setup.peer_server_cpu);
    if (!server.listening()) {
        state.SkipWithError("peer server");
        return;
    }
    bench::PeerClient client(server.port());
    if (!client.connected()) {
        state.SkipWithError("peer connect");
        return;
    }
    {
        AllocationScope allocations(
            state, run_name(direction == Direction::read ? "peer_read" : "peer_write", state, false), /*ours=*/false);
        for (auto _ : state) {
            if (!(direction == Direction::read ? client.read(registers) : client.write(registers))) {
                state.SkipWithError("peer transaction failed");
                break;
            }
        }
    }
    state.counters["registers"] = registers;
    state.SetItemsProcessed(state.iterations());
}

void peer_read(benchmark::State &state) { peer_transactions(state, Direction::read); }
void peer_write(benchmark::State &state) { peer_transactions(state, Direction::write); }
#endif

// ---- side by side ----

struct Contestant {
    std::string name;  // the rate counter is name + "/s"
    std::function<bool()> transaction;
    int64_t elapsed_ns = 0;
};

void side_by_side(benchmark::State &state, Direction direction) {
    const int length = static_cast<int>(state.range(0));
    const test_support::SpinCap restore(sock_spin_cap());
    test_support::BusConnection spinning(g_setup.emulator_port, length, kTimeoutSeconds);
    test_support::BusConnection blocking(g_setup.emulator_port, length, kTimeoutSeconds);
    bench::RawClient raw(g_setup.emulator_port);
    if (!raw.connected()) {
        state.SkipWithError("set-up");
        return;
    }

    const std::vector<uint8_t> request = direction == Direction::read
                                             ? bench::bus_read_request(kBlockAddress, length)
                                             : bench::bus_write_request(kBlockAddress, length, kWriteFill);
    const auto expected_reply =
        static_cast<std::size_t>(RILTOBCP_HEADER_BYTES + (direction == Direction::read ? length : 0));
    std::vector<uint8_t> block(static_cast<std::size_t>(length), kWriteFill);
    std::vector<uint8_t> reply(RILTOBCP_MAX_PACKET_BYTES);
    int retlen = 0;
    const auto library = [&](test_support::BusConnection &connection, int cap_us) {
        sock_set_spin(cap_us);
        const int status =
            direction == Direction::read
                ? riltobcp_read_registers(connection.get(), kBlockAddress, block.data(), length, &retlen)
                : riltobcp_write_registers(connection.get(), kBlockAddress, block.data(), length, &retlen);
        return status == static_cast<int>(expected_reply);
    };
    // Each library contestant keeps a connection of its own, so that the
    // spinning one's round-trip estimate is its own too.
    std::vector<Contestant> contestants = {
        {"spin", [&] { return library(spinning, SOCK_DEFAULT_SPIN_CAP_US); }},
        {"nospin", [&] { return library(blocking, 0); }},
        {"raw", [&] { return raw.exchange(request, reply, expected_reply); }},
    };
#if RILTOBCP_BENCH_PEER
    const int registers =
        direction == Direction::read ? bench::peer_read_registers_for(length) : bench::peer_write_registers_for(length);
    bench::PeerServer peer_server(g_setup.busy_poll, g_setup.peer_server_cpu);
    bench::PeerClient peer(peer_server.port());
    if (!peer.connected()) {
        state.SkipWithError("peer set-up");
        return;
    }
    contestants.push_back(
        {"peer", [&] { return direction == Direction::read ? peer.read(registers) : peer.write(registers); }});
#endif

    // A fresh order every iteration: whoever goes right after another finds
    // the serving threads awake, and no contestant gets that for free.
    std::vector<std::size_t> order(contestants.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::minstd_rand random(20240601);
    using Clock = std::chrono::steady_clock;
    const Contestant *failed = nullptr;
    for (auto _ : state) {
        std::shuffle(order.begin(), order.end(), random);
        auto start = Clock::now();
        for (const std::size_t index : order) {
            Contestant &contestant = contestants[index];
            if (!contestant.transaction()) {
                failed = &contestant;
                break;
            }
            const auto end = Clock::now();
            contestant.elapsed_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
            start = end;
        }
        if (failed != nullptr) {
            state.SkipWithError((failed->name + " transaction failed").c_str());
            break;
        }
    }
    if (failed != nullptr) return;

    // 64-bit and floating point throughout: counts of ns overflow 32 bits in seconds.
    const auto iterations = static_cast<double>(state.iterations());
    for (const Contestant &contestant : contestants) {
        if (contestant.elapsed_ns <= 0) return;
        state.counters[contestant.name + "/s"] = iterations * 1e9 / static_cast<double>(contestant.elapsed_ns);
    }
    const auto elapsed = [&](std::string_view name) {
        for (const Contestant &contestant : contestants)
            if (contestant.name == name) return static_cast<double>(contestant.elapsed_ns);
        return 0.0;
    };
    // a:b = rate of a / rate of b = time of b / time of a; a contestant left out has no ratios.
    for (const auto &[a, b] : {std::pair{"spin", "raw"}, std::pair{"nospin", "raw"}, std::pair{"spin", "peer"},
                               std::pair{"nospin", "peer"}, std::pair{"spin", "nospin"}})
        if (elapsed(a) > 0 && elapsed(b) > 0) state.counters[std::string(a) + ":" + b] = elapsed(b) / elapsed(a);
}

void side_by_side_read(benchmark::State &state) { side_by_side(state, Direction::read); }
void side_by_side_write(benchmark::State &state) { side_by_side(state, Direction::write); }

void register_benchmarks() {
    const std::vector<int64_t> lengths(std::begin(kLengths), std::end(kLengths));
    const std::vector<int64_t> caps = {0, SOCK_DEFAULT_SPIN_CAP_US};
    using Function = void (*)(benchmark::State &);
    const std::pair<const char *, Function> by_length_and_cap[] = {
        {"library_read", library_read},
        {"library_write", library_write},
    };
    for (const auto &[name, function] : by_length_and_cap)
        benchmark::RegisterBenchmark(name, function)
            ->ArgsProduct({lengths, caps})
            ->ArgNames({"bytes", "spin_us"})
            ->UseRealTime();
    const std::pair<const char *, Function> by_length[] = {
        {"raw_read", raw_read},
        {"raw_write", raw_write},
#if RILTOBCP_BENCH_PEER
        {"peer_read", peer_read},
        {"peer_write", peer_write},
#endif
        {"side_by_side_read", side_by_side_read},
        {"side_by_side_write", side_by_side_write},
    };
    for (const auto &[name, function] : by_length)
        benchmark::RegisterBenchmark(name, function)->ArgsProduct({lengths})->ArgNames({"bytes"})->UseRealTime();
}

// ---- command line ----

bool take_flag(int &argc, char **argv, std::string_view flag) {
    for (int i = 1; i < argc; ++i) {
        if (argv[i] == flag) {
            std::memmove(argv + i, argv + i + 1, static_cast<std::size_t>(argc - i) * sizeof *argv);
            --argc;
            return true;
        }
    }
    return false;
}

// "--name=N" with N in least..most; nullopt when absent, exits on a bad value.
std::optional<long> take_number(int &argc, char **argv, std::string_view name, long least, long most) {
    const std::string prefix = std::string(name) + "=";
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument.substr(0, prefix.size()) != prefix) continue;
        char *end = nullptr;
        const std::string text(argument.substr(prefix.size()));
        const long value = std::strtol(text.c_str(), &end, 10);
        if (text.empty() || *end != '\0' || value < least || value > most) {
            std::fprintf(stderr, "%s: not a number from %ld to %ld\n", std::string(name).c_str(), least, most);
            std::exit(1);
        }
        std::memmove(argv + i, argv + i + 1, static_cast<std::size_t>(argc - i) * sizeof *argv);
        --argc;
        return value;
    }
    return std::nullopt;
}

void print_setup(bool external_emulator) {
    if (external_emulator)
        std::printf("emulator: 127.0.0.1:%u, outside this process\n", unsigned{g_setup.emulator_port});
    else
        std::printf("emulator: in this process, %s\n", g_setup.busy_poll ? "busy-polling" : "blocking in ppoll");
    std::printf("library: spin cap %d us when on (spin_us:%d)\n", SOCK_DEFAULT_SPIN_CAP_US, SOCK_DEFAULT_SPIN_CAP_US);
#if RILTOBCP_BENCH_PEER
    std::printf("peer: libmodbus %s over TCP loopback, its server %s%s\n", LIBMODBUS_VERSION_STRING,
                g_setup.busy_poll ? "busy-polling" : "blocking in select",
                g_setup.peer_server_cpu ? (" on cpu " + std::to_string(*g_setup.peer_server_cpu)).c_str() : "");
    for (const int length : kLengths)
        std::printf("peer: bytes:%d = reads of %d registers (%d bytes), writes of %d registers (%d bytes)\n", length,
                    bench::peer_read_registers_for(length), 2 * bench::peer_read_registers_for(length),
                    bench::peer_write_registers_for(length), 2 * bench::peer_write_registers_for(length));
#else
    std::printf("peer: left out (built without libmodbus)\n");
#endif
    if (!bench::allocation_counting_enabled()) std::printf("allocation counting is off in this build\n");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    g_setup.busy_poll = take_flag(argc, argv, "--emulator_busy_poll");
    const bool fail_on_allocation = take_flag(argc, argv, "--fail_on_allocation");
    const std::optional<long> external_port = take_number(argc, argv, "--emulator_port", 1, 65535);
    const std::optional<long> peer_cpu = take_number(argc, argv, "--peer_server_cpu", 0, CPU_SETSIZE - 1);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (peer_cpu) g_setup.peer_server_cpu = static_cast<int>(*peer_cpu);

    std::unique_ptr<emu::Emulator> emulator;
    if (external_port) {
        g_setup.emulator_port = static_cast<uint16_t>(*external_port);
    } else {
        emu::Options options;
        options.busy_poll = g_setup.busy_poll;
        emulator = std::make_unique<emu::Emulator>(options);
        std::vector<uint8_t> contents(256);
        for (std::size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<uint8_t>(i);
        emulator->load(kBlockAddress, contents);
        g_setup.emulator_port = emulator->port();
    }
    print_setup(external_port.has_value());

    register_benchmarks();
    bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    if (fail_on_allocation && !g_allocating_benchmarks.empty()) {
        for (const std::string &name : g_allocating_benchmarks)
            std::fprintf(stderr, "%s allocated on the heap during its transactions\n", name.c_str());
        return 1;
    }
    return 0;
}
