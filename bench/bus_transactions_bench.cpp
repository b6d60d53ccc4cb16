// Register reads and writes through the library against the in-process
// emulator over loopback, beside a bare send/receive ping-pong of the same
// bytes against the same emulator, with heap allocations per transaction.
//
//   library_read/N, library_write/N   transactions per second, allocs/txn
//   raw_read/N, raw_write/N           the same datagrams over a bare connected socket
//   versus_raw_read/N, ..._write/N    both in alternation; ratio = library rate / raw rate
//
// Own flags (after the benchmark library's):
//   --emulator_busy_poll     the emulator spins instead of sleeping in ppoll
//   --fail_on_allocation     exit 1 when any transaction allocated
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "allocation_counter.h"
#include "emulator/emulator.h"
#include "emulator/unique_fd.h"
#include "ratio_reporter.h"
#include "tests/e2e/bus_connection.h"

namespace {

constexpr uint32_t kBlockAddress = 0x1000;
constexpr float kTimeoutSeconds = 5.0f;

emu::Emulator *g_emulator = nullptr;
std::vector<std::string> g_allocating_benchmarks;

// Counts the allocations of one timed loop and reports them per transaction.
class AllocationScope {
public:
    AllocationScope(benchmark::State &state, const char *benchmark)
        : state_(state), benchmark_(benchmark), thread_start_(bench::thread_allocations()), process_start_(bench::process_allocations()) {}

    ~AllocationScope() {
        if (!bench::allocation_counting_enabled() || state_.iterations() == 0) return;
        const uint64_t thread = bench::thread_allocations() - thread_start_;
        const uint64_t process = bench::process_allocations() - process_start_;
        const auto per_transaction = [&](uint64_t count) {
            return static_cast<double>(count) / static_cast<double>(state_.iterations());
        };
        state_.counters["allocs/txn"] = per_transaction(thread);
        state_.counters["process_allocs/txn"] = per_transaction(process);
        if (thread != 0) g_allocating_benchmarks.push_back(benchmark_ + "/" + std::to_string(state_.range(0)));
    }

private:
    benchmark::State &state_;
    std::string benchmark_;
    uint64_t thread_start_;
    uint64_t process_start_;
};

void library_read(benchmark::State &state) {
    const int length = static_cast<int>(state.range(0));
    e2e::BusConnection connection(g_emulator->port(), length, kTimeoutSeconds);
    std::vector<uint8_t> block(static_cast<std::size_t>(length));
    int retlen = 0;
    {
        AllocationScope allocations(state, "library_read");
        for (auto _ : state) {
            const int status = riltobcp_read_registers(connection.get(), kBlockAddress, block.data(), length, &retlen);
            if (status != length + 8) {
                state.SkipWithError("read failed");
                break;
            }
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void library_write(benchmark::State &state) {
    const int length = static_cast<int>(state.range(0));
    e2e::BusConnection connection(g_emulator->port(), length, kTimeoutSeconds);
    std::vector<uint8_t> block(static_cast<std::size_t>(length), 0x5A);
    int retlen = 0;
    {
        AllocationScope allocations(state, "library_write");
        for (auto _ : state) {
            const int status = riltobcp_write_registers(connection.get(), kBlockAddress, block.data(), length, &retlen);
            if (status != 8) {
                state.SkipWithError("write failed");
                break;
            }
        }
    }
    state.SetItemsProcessed(state.iterations());
}

// The floor: one connected UDP socket, one send and one blocking receive per
// transaction, the same datagrams the library sends and receives.
class RawClient {
public:
    RawClient() : socket_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(g_emulator->port());
        peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = socket_.valid() &&
                     ::connect(socket_.get(), reinterpret_cast<const sockaddr *>(&peer), sizeof peer) == 0;
    }
    bool connected() const { return connected_; }

    // Sends request and receives one datagram into reply; true when it was expected_reply bytes.
    bool exchange(const std::vector<uint8_t> &request, std::vector<uint8_t> &reply, std::size_t expected_reply) {
        if (::send(socket_.get(), request.data(), request.size(), 0) != static_cast<ssize_t>(request.size()))
            return false;
        return ::recv(socket_.get(), reply.data(), reply.size(), 0) == static_cast<ssize_t>(expected_reply);
    }

private:
    emu::UniqueFd socket_;
    bool connected_ = false;
};

std::vector<uint8_t> request_header(uint8_t command, int length) {
    return {0xFF, command, 0x01, static_cast<uint8_t>(length), static_cast<uint8_t>(kBlockAddress >> 24),
            static_cast<uint8_t>(kBlockAddress >> 16), static_cast<uint8_t>(kBlockAddress >> 8),
            static_cast<uint8_t>(kBlockAddress)};
}

void raw_exchange(benchmark::State &state, const char *benchmark, std::vector<uint8_t> request,
                  std::size_t expected_reply) {
    RawClient client;
    if (!client.connected()) {
        state.SkipWithError("socket");
        return;
    }
    std::vector<uint8_t> reply(emu::kMaxPacketBytes);
    {
        AllocationScope allocations(state, benchmark);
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
    raw_exchange(state, "raw_read", request_header(0xC0, length), static_cast<std::size_t>(length) + 8);
}

void raw_write(benchmark::State &state) {
    const int length = static_cast<int>(state.range(0));
    std::vector<uint8_t> request = request_header(0x80, length);
    request.resize(request.size() + static_cast<std::size_t>(length), 0x5A);
    raw_exchange(state, "raw_write", std::move(request), 8);
}

// Library and raw in alternation, one transaction each per iteration, each
// side timed on its own. Load on the machine then weighs on both alike, so
// their ratio holds still where two separate runs would drift apart.
enum class Direction { read, write };

void library_versus_raw(benchmark::State &state, Direction direction) {
    const int length = static_cast<int>(state.range(0));
    e2e::BusConnection connection(g_emulator->port(), length, kTimeoutSeconds);
    RawClient client;
    std::vector<uint8_t> request = request_header(direction == Direction::read ? 0xC0 : 0x80, length);
    if (direction == Direction::write) request.resize(request.size() + static_cast<std::size_t>(length), 0x5A);
    const std::size_t expected_reply = direction == Direction::read ? static_cast<std::size_t>(length) + 8 : 8;
    const int expected_status = static_cast<int>(expected_reply);
    std::vector<uint8_t> block(static_cast<std::size_t>(length), 0x5A);
    std::vector<uint8_t> reply(emu::kMaxPacketBytes);
    int retlen = 0;
    int64_t library_ns = 0;
    int64_t raw_ns = 0;
    using Clock = std::chrono::steady_clock;
    const auto elapsed_ns = [](Clock::time_point from, Clock::time_point to) {
        return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count());
    };
    const auto library_transaction = [&] {
        const int status = direction == Direction::read
                               ? riltobcp_read_registers(connection.get(), kBlockAddress, block.data(), length, &retlen)
                               : riltobcp_write_registers(connection.get(), kBlockAddress, block.data(), length,
                                                          &retlen);
        return status == expected_status;
    };
    const auto raw_transaction = [&] { return client.exchange(request, reply, expected_reply); };
    // The side that goes second finds the emulator just awake, so the order
    // flips every iteration and neither side gets that for free.
    bool library_first = true;
    for (auto _ : state) {
        const auto start = Clock::now();
        const bool first_ok = library_first ? library_transaction() : raw_transaction();
        const auto middle = Clock::now();
        const bool second_ok = library_first ? raw_transaction() : library_transaction();
        const auto end = Clock::now();
        if (!first_ok || !second_ok) {
            state.SkipWithError("exchange failed");
            break;
        }
        (library_first ? library_ns : raw_ns) += elapsed_ns(start, middle);
        (library_first ? raw_ns : library_ns) += elapsed_ns(middle, end);
        library_first = !library_first;
    }
    if (library_ns <= 0 || raw_ns <= 0) return;
    const auto per_second = [&](int64_t total_ns) {
        return static_cast<double>(static_cast<int64_t>(state.iterations()) * 1'000'000'000 / total_ns);
    };
    state.counters["library/s"] = per_second(library_ns);
    state.counters["raw/s"] = per_second(raw_ns);
    state.counters["ratio"] = static_cast<double>(raw_ns) / static_cast<double>(library_ns);
}

void versus_raw_read(benchmark::State &state) { library_versus_raw(state, Direction::read); }
void versus_raw_write(benchmark::State &state) { library_versus_raw(state, Direction::write); }

// Real time: the client spends most of a transaction asleep in recv.
BENCHMARK(library_read)->Arg(4)->Arg(255)->UseRealTime();
BENCHMARK(library_write)->Arg(4)->Arg(255)->UseRealTime();
BENCHMARK(raw_read)->Arg(4)->Arg(255)->UseRealTime();
BENCHMARK(raw_write)->Arg(4)->Arg(255)->UseRealTime();
BENCHMARK(versus_raw_read)->Arg(4)->Arg(255)->UseRealTime();
BENCHMARK(versus_raw_write)->Arg(4)->Arg(255)->UseRealTime();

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

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    emu::Options options;
    options.busy_poll = take_flag(argc, argv, "--emulator_busy_poll");
    const bool fail_on_allocation = take_flag(argc, argv, "--fail_on_allocation");
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    emu::Emulator emulator(options);
    std::vector<uint8_t> contents(256);
    for (std::size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<uint8_t>(i);
    emulator.load(kBlockAddress, contents);
    g_emulator = &emulator;

    if (!bench::allocation_counting_enabled()) std::printf("allocation counting is off in this build\n");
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
