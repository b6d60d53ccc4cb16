// emu::Emulator: a detector module's register bus, emulated over UDP.
//
// Construction binds a UDP socket (127.0.0.1, port 0 = ephemeral, unless the
// options say otherwise) and starts one serving thread; destruction (or
// stop()) signals that thread and joins it. Nothing sleeps and nothing is
// killed: the thread waits in ppoll on the socket and an eventfd.
//
// Requests and replies (see bus_protocol.h for what counts as a request):
//   read  FF C0 id len addr      -> the 8-byte header echoed, then `len` register bytes
//   write FF 80 id len addr data -> data stored at addr; the 8-byte header echoed
// Addresses are big-endian on the wire and wrap modulo the register space
// (register_space.h). Anything that is not a request is counted, logged and
// ignored. Replies go to the address and port the request came from, and
// leave from the address the request was sent to (so a wildcard bind answers
// a client of 127.0.0.2 from 127.0.0.2, as a connected client requires).
//
// Faults (faults.h) are scripted per request or drawn at random rates; they
// change the reply only. Delayed replies wait in a timed queue while the
// thread goes on serving; stop() discards the ones still waiting. The queue
// holds at most Options::max_delayed_replies; a delayed reply beyond that is
// dropped and counted (Counters::delayed_dropped).
//
// Threads: every member function may be called from any thread while the
// emulator serves. The on_request hook runs on the serving thread, and must
// not call stop() (the thread would wait for itself).
#ifndef EMULATOR_EMULATOR_H
#define EMULATOR_EMULATOR_H

#include <netinet/in.h>
#include <time.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "bus_protocol.h"
#include "faults.h"
#include "register_space.h"
#include "server_socket.h"
#include "unique_fd.h"

namespace emu {

// What the serving thread saw of one datagram; handed to Options::on_request.
struct RequestEvent {
    bool is_request = false;  // false: ignored (malformed, unknown type or command)
    RequestKind kind = RequestKind::read;
    uint8_t id = 0;
    uint8_t length = 0;
    uint32_t address = 0;
    std::size_t datagram_bytes = 0;
    Fault::Kind fault = Fault::Kind::none;
    sockaddr_in peer{};
    in_addr local{};  // the address the request was sent to
};

struct Options {
    std::string bind_address = "127.0.0.1";  // dotted IPv4
    uint16_t port = 0;                       // 0: an ephemeral port, see Emulator::port()
    std::size_t register_bytes = 65536;
    std::size_t request_log_capacity = 64;  // latest datagrams kept; 0 keeps none
    // Spin on a non-blocking receive instead of sleeping in ppoll, so a
    // benchmark measures its client rather than this thread's wake-up.
    // Costs one core while the emulator runs.
    bool busy_poll = false;
    // Delayed replies waiting at once; more are dropped (a flood of delay
    // faults must not grow the queue without end).
    std::size_t max_delayed_replies = 4096;
    RandomFaults random_faults;  // all rates 0: no random faults
    // Called on the serving thread after each datagram; must not throw and
    // should be quick (the next request waits for it).
    std::function<void(const RequestEvent &)> on_request;
};

struct Counters {
    uint64_t datagrams_received = 0;
    uint64_t datagrams_ignored = 0;  // not requests, no answer
    uint64_t reads_served = 0;
    uint64_t writes_served = 0;
    uint64_t replies_sent = 0;   // datagrams that left, each copy of a duplicate, delayed ones once sent
    uint64_t send_failures = 0;  // sendto refused (e.g. a full socket buffer)
    uint64_t dropped = 0;        // one count per fault applied, by kind
    uint64_t delayed = 0;
    uint64_t delayed_dropped = 0;  // of the delayed, thrown away because the queue was full
    uint64_t duplicated = 0;
    uint64_t truncated = 0;
    uint64_t oversized = 0;
    uint64_t replaced = 0;

    uint64_t requests_served() const { return reads_served + writes_served; }
    uint64_t faults_injected() const { return dropped + delayed + duplicated + truncated + oversized + replaced; }
};

// One datagram as it arrived: its first bytes (up to kMaxPacketBytes) and its real size.
struct LoggedRequest {
    std::vector<uint8_t> bytes;
    std::size_t datagram_bytes = 0;
};

class Emulator {
public:
    // Binds and starts serving. Throws std::system_error when the socket
    // cannot be set up, std::invalid_argument for a bad address, register
    // size or fault rate.
    explicit Emulator(Options options = {});
    ~Emulator();

    Emulator(const Emulator &) = delete;
    Emulator &operator=(const Emulator &) = delete;

    // Where the emulator listens; port() is the real port, also when 0 was asked.
    const std::string &bind_address() const { return options_.bind_address; }
    uint16_t port() const { return port_; }

    // Register contents: load stores bytes from address on, peek reads count
    // bytes from address on (both wrapping like the bus).
    void load(uint32_t address, std::span<const uint8_t> bytes);
    std::vector<uint8_t> peek(uint32_t address, std::size_t count) const;
    std::size_t register_bytes() const { return options_.register_bytes; }

    // Fault script: each fault is used by one later request, in order.
    void script(Fault fault);
    void script(std::initializer_list<Fault> faults);
    void clear_script();
    std::size_t scripted_pending() const;

    // Replaces the random rates and restarts their generator from the seed.
    // Throws std::invalid_argument for a bad rate.
    void set_random_faults(const RandomFaults &rates);

    Counters counters() const;

    // Waits until done(counters) holds or the time-out passes; returns whether it holds.
    bool wait_until(const std::function<bool(const Counters &)> &done, std::chrono::milliseconds timeout) const;

    // The latest datagrams received (requests or not), oldest first.
    std::vector<LoggedRequest> request_log() const;
    void clear_request_log();

    // Stops serving and joins the thread; replies still delayed are not sent.
    // Idempotent; the destructor calls it.
    void stop();

private:
    struct LogSlot {
        std::array<uint8_t, kMaxPacketBytes> bytes;
        std::size_t datagram_bytes;
    };
    struct DelayedReply {
        std::chrono::steady_clock::time_point due;
        uint64_t sequence;  // keeps replies due at the same time in order
        std::vector<uint8_t> bytes;
        sockaddr_in peer;
        in_addr local;
    };

    void serve();
    void serve_waiting_datagrams();
    void handle_datagram(std::size_t datagram_bytes, const sockaddr_in &peer, const in_addr &local);
    void send_due_replies();
    void send_reply(std::span<const uint8_t> reply, const sockaddr_in &peer, const in_addr &local);
    void log_datagram(std::span<const uint8_t> datagram, std::size_t datagram_bytes);
    bool time_until_next_due(timespec &wait) const;

    Options options_;
    UniqueFd socket_;
    uint16_t port_ = 0;

    mutable std::mutex mutex_;  // guards the members below, up to the thread's own
    mutable std::condition_variable changed_;
    RegisterSpace registers_;
    FaultSchedule faults_;
    Counters counters_;
    std::vector<LogSlot> log_;
    std::size_t log_next_ = 0;  // slot the next datagram goes to
    std::size_t log_count_ = 0;

    // The serving thread's own.
    std::array<uint8_t, 2048> receive_buffer_{};
    std::array<uint8_t, kMaxPacketBytes> reply_buffer_{};
    std::vector<DelayedReply> delayed_;  // a min-heap on (due, sequence)
    uint64_t delayed_sequence_ = 0;

    ServingThread thread_;  // last: stopped (and joined) before the members above go
};

}  // namespace emu

#endif
