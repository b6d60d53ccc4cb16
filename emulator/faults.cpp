/*
 * Builds fault values and picks one for each request. next() empties the script before it turns to
 * the random rates; set_random() checks those rates and seeds the generator that next() draws
 * from. A scripted request draws nothing, so it leaves the random sequence where it was.
 */
#include "faults.h"

#include <stdexcept>
#include <utility>

namespace emu {

// Sets the kind and the one field that goes with it; the other fields keep their defaults.
Fault Fault::delay_by(std::chrono::nanoseconds delay) {
    Fault fault = with_kind(Kind::delay);
    fault.delay = delay;
    return fault;
}

Fault Fault::truncate(std::size_t bytes) {
    Fault fault = with_kind(Kind::truncate);
    fault.truncate_to = bytes;
    return fault;
}

Fault Fault::oversize_length(uint8_t claimed_length, OversizeBody body) {
    Fault fault = with_kind(Kind::oversize_length);
    fault.claimed_length = claimed_length;
    fault.body = body;
    return fault;
}

Fault Fault::replace_with(std::vector<uint8_t> reply) {
    Fault fault = with_kind(Kind::replace);
    fault.reply = std::move(reply);
    return fault;
}

const char *fault_kind_name(Fault::Kind kind) {
    switch (kind) {
    case Fault::Kind::none: return "none";
    case Fault::Kind::drop: return "drop";
    case Fault::Kind::delay: return "delay";
    case Fault::Kind::duplicate: return "duplicate";
    case Fault::Kind::truncate: return "truncate";
    case Fault::Kind::oversize_length: return "oversize";
    case Fault::Kind::replace: return "replace";
    }
    return "unknown";
}

const char *invalid_rates_reason(const RandomFaults &rates) {
    const double all[] = {rates.drop_rate, rates.delay_rate, rates.duplicate_rate, rates.truncate_rate,
                          rates.oversize_rate};
    double sum = 0;
    for (double rate : all) {
        // Written so that NaN fails too.
        if (!(rate >= 0 && rate <= 1)) return "fault rate outside 0..1";
        sum += rate;
    }
    // A little slack, so that rates written as decimals (0.1 + 0.2 + 0.7) still pass.
    if (sum > 1 + 1e-9) return "fault rates add up to more than 1";
    return nullptr;
}

void FaultSchedule::set_random(const RandomFaults &rates) {
    // Checked before anything is stored, so a throw leaves the old rates and generator state in
    // place.
    if (const char *reason = invalid_rates_reason(rates)) throw std::invalid_argument(reason);
    rates_ = rates;
    generator_.seed(rates.seed);
}

// The shift leaves 0 to 2^53 - 1, which a double holds exactly, so the result stays below 1.
double FaultSchedule::draw_unit() {
    // The top 53 bits as a fraction: std::uniform_real_distribution is not
    // specified bit for bit, this is.
    return static_cast<double>(generator_() >> 11) * 0x1.0p-53;
}

Fault FaultSchedule::next(std::size_t reply_bytes) {
    if (!script_.empty()) {
        Fault fault = std::move(script_.front());
        script_.pop_front();
        return fault;
    }
    if (!rates_.any()) return Fault::faithful();

    // One draw splits [0, 1) into consecutive bands, one per fault kind.
    double threshold = draw_unit();
    // With drop_rate 0.1 and delay_rate 0.2, a draw of 0.25 leaves 0.15 here and about -0.05 at
    // the next step, so the reply is delayed. The test is strict, so a rate of 0 is never picked.
    if ((threshold -= rates_.drop_rate) < 0) return Fault::drop();
    if ((threshold -= rates_.delay_rate) < 0) return Fault::delay_by(rates_.delay_by);
    if ((threshold -= rates_.duplicate_rate) < 0) return Fault::duplicate();
    if ((threshold -= rates_.truncate_rate) < 0) {
        // A second draw: a 10-byte reply is cut to 0 to 9 bytes. An empty reply skips it, as the
        // modulo would divide by zero.
        const auto cut = reply_bytes == 0 ? 0 : static_cast<std::size_t>(generator_() % reply_bytes);
        return Fault::truncate(cut);
    }
    if ((threshold -= rates_.oversize_rate) < 0)
        return Fault::oversize_length(rates_.claimed_length, rates_.oversize_body);
    return Fault::faithful();
}

}  // namespace emu
