// Faults the emulator can put on its replies, and the schedule that picks the
// fault for each request.
//
// A fault acts on the reply only: the request itself always takes effect (a
// write whose reply is dropped has still been stored). Datagrams that are not
// requests (see bus_protocol.h) take no fault from the schedule.
//
// Two sources, asked in this order for each request:
//   1. the script, a queue of faults: "for the next request do X";
//   2. random rates from a fixed seed: each request draws at most one fault,
//      so the same seed and the same request sequence give the same faults.
#ifndef EMULATOR_FAULTS_H
#define EMULATOR_FAULTS_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <random>
#include <vector>

namespace emu {

// What a reply whose length field has been enlarged carries after its header.
enum class OversizeBody {
    asked_bytes,    // the bytes the request asked for (a read's `length`, none for a write)
    claimed_bytes,  // as many register bytes as the enlarged field claims
};

struct Fault {
    enum class Kind {
        none,             // answer faithfully (lets a script skip a request)
        drop,             // send no reply
        delay,            // send the reply `delay` later; other requests are served meanwhile
        duplicate,        // send the reply twice, back to back
        truncate,         // send only the first `truncate_to` bytes of the reply
        oversize_length,  // put `claimed_length` in the length field; body as `body` says
        replace,          // send `reply` instead of the reply
    };

    Kind kind = Kind::none;
    std::chrono::nanoseconds delay{0};
    std::size_t truncate_to = 0;
    uint8_t claimed_length = 0;
    OversizeBody body = OversizeBody::asked_bytes;
    std::vector<uint8_t> reply;

    static Fault faithful() { return {}; }
    static Fault drop() { return with_kind(Kind::drop); }
    static Fault delay_by(std::chrono::nanoseconds delay);
    static Fault duplicate() { return with_kind(Kind::duplicate); }
    static Fault truncate(std::size_t bytes);
    static Fault oversize_length(uint8_t claimed_length, OversizeBody body);
    static Fault replace_with(std::vector<uint8_t> reply);

private:
    static Fault with_kind(Kind kind) {
        Fault fault;
        fault.kind = kind;
        return fault;
    }
};

// Short lower-case name of a fault kind ("drop", "delay", ...), for logs.
const char *fault_kind_name(Fault::Kind kind);

// Per-request probabilities, each from 0 to 1, together at most 1.
struct RandomFaults {
    uint64_t seed = 1;
    double drop_rate = 0;
    double delay_rate = 0;
    double duplicate_rate = 0;
    double truncate_rate = 0;  // cut to a length drawn from 0 .. reply size - 1
    double oversize_rate = 0;
    std::chrono::nanoseconds delay_by = std::chrono::milliseconds(200);
    uint8_t claimed_length = 255;
    OversizeBody oversize_body = OversizeBody::asked_bytes;

    bool any() const {
        return drop_rate > 0 || delay_rate > 0 || duplicate_rate > 0 || truncate_rate > 0 || oversize_rate > 0;
    }
};

// Why the rates cannot be used (a rate outside 0..1, or more than 1 together),
// or nullptr when they can.
const char *invalid_rates_reason(const RandomFaults &rates);

// Not thread-safe: the emulator serialises access.
class FaultSchedule {
public:
    FaultSchedule() = default;

    // Throws std::invalid_argument when a rate lies outside 0..1 or the rates add up to more than 1.
    explicit FaultSchedule(const RandomFaults &rates) { set_random(rates); }

    void push(Fault fault) { script_.push_back(std::move(fault)); }
    void clear_script() { script_.clear(); }
    std::size_t scripted_pending() const { return script_.size(); }

    // Replaces the rates and restarts the generator from rates.seed. Throws as the constructor.
    void set_random(const RandomFaults &rates);

    // True while every request is answered faithfully: nothing scripted, no rates.
    bool idle() const { return script_.empty() && !rates_.any(); }

    // The fault for the next request, whose faithful reply is reply_bytes long.
    Fault next(std::size_t reply_bytes);

private:
    double draw_unit();  // uniform in [0, 1), the same on every platform for a seed

    std::deque<Fault> script_;
    RandomFaults rates_;
    std::mt19937_64 generator_{1};
};

}  // namespace emu

#endif
