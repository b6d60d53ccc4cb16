// The fault soak: many register transactions through the library and the real
// socket layer against an in-process emulator on loopback that drops,
// duplicates, delays (past the client's time-out) and truncates replies at
// random, from a fixed seed; between the two a relay (fault_proxy.h) sends
// some replies many times over and holds copies of others until one to three
// later requests have gone out.
//
// A shadow copy of the registers follows every write the emulator served, and
// every read is checked against it. Each transaction ends in one of these
// ways, counted apart:
//   - correct: a full-size reply whose data (for a read) and header (command,
//     length, address) are this request's;
//   - negative status: -2 (time-out) or any other failure;
//   - short reply: a read whose result is below length + 8; the bytes it did
//     copy must still be the register contents;
//   - wrong data accepted: a full-size reply that is not this request's
//     (a duplicate, a copy or a late reply of an earlier one included), or a
//     short reply whose bytes are wrong. Must stay 0.
#ifndef SOAK_SOAK_H
#define SOAK_SOAK_H

#include <array>
#include <chrono>
#include <cstdint>
#include <ostream>

namespace soak {

struct Options {
    uint64_t transactions = 100000;
    uint64_t seed = 1;
    std::chrono::milliseconds client_timeout{5};
    std::chrono::milliseconds late_by{20};  // a delayed reply comes this long after the request
    double fault_rate = 0.01;               // each of drop, delay, duplicate and truncate
    double many_copies_rate = 0.002;        // a reply sent `copies` times
    int copies = 100;
    double held_copy_rate = 0.01;  // a copy held for 1..3 later requests
    std::size_t register_bytes = 4096;
    bool reply_match = false;  // the socket layer checks command, length and address
};

enum Outcome { correct, timed_out, failed, short_reply, wrong_data, outcome_count };
enum InjectedFault { no_fault, drop, delay, duplicate, truncate, never_arrived, fault_count };

struct Counts {
    uint64_t reads = 0;
    uint64_t writes = 0;
    // by[fault][outcome]: what each kind of reply fault led to.
    std::array<std::array<uint64_t, outcome_count>, fault_count> by{};
    bool registers_match_at_end = false;
    double seconds = 0;
    // What the relay did.
    uint64_t replies_copied_many_times = 0;
    uint64_t copies_held_back = 0;
    uint64_t extra_copies_sent = 0;

    uint64_t total(Outcome outcome) const;
    uint64_t transactions() const { return reads + writes; }
    // Wrong data accepted, or registers that differ from the shadow at the end.
    bool failed_check() const { return total(wrong_data) > 0 || !registers_match_at_end; }
};

// Runs the soak; throws what the emulator throws when it cannot start.
Counts run(const Options &options);

// The counts as a table, one outcome a line, then the outcomes by injected fault.
void print(std::ostream &out, const Options &options, const Counts &counts);

}  // namespace soak

#endif  // SOAK_SOAK_H
