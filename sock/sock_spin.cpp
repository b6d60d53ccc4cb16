// The spinning receive. Over loopback or a short link most of a round trip is
// the client waking up from a blocking receive; polling a non-blocking receive
// for a few tens of microseconds catches the reply before the scheduler would.
//
// The policy follows what the descriptor actually sees:
//   - the window is twice the smoothed round trip plus some slack, never more
//     than the cap;
//   - a module whose round trips are far beyond the cap (4x) is never spun for;
//   - a spin that catches nothing is followed by 1, 3, 7 ... up to 63 receives
//     that block at once, so a reply that always comes just too late costs
//     little; a spin that catches the reply ends the back-off.
// Spinning yields the processor between checks (spin_until in
// sock_internal.h): a peer on the same machine (the emulator) is often woken
// on the spinning core and must get to run.
#include "sock_internal.h"

namespace sock_internal {

namespace {

int spin_cap_us = SOCK_DEFAULT_SPIN_CAP_US;

constexpr long long kWindowSlackNs = 5000;
constexpr unsigned kMaxSkips = 63;
constexpr long long kNeverSpinFactor = 4;

}  // namespace

void note_sent(FdState *state) {
    if (state) store(state->sent_at_ns, now_ns());
}

void note_reply(FdState *state) {
    if (state == nullptr) return;
    const long long sent = load(state->sent_at_ns);
    if (sent == 0) return;
    const long long sample = now_ns() - sent;
    const long long estimate = load(state->round_trip_ns);
    // The first sample sets the estimate; later ones move it by an eighth.
    store(state->round_trip_ns, estimate == 0 ? sample : estimate + (sample - estimate) / 8);
}

long long spin_window_ns(FdState *state) {
    const long long cap = static_cast<long long>(__atomic_load_n(&spin_cap_us, __ATOMIC_RELAXED)) * 1000;
    if (cap <= 0 || state == nullptr) return 0;
    const unsigned skips = load(state->spin_skips);
    if (skips > 0) {
        store(state->spin_skips, skips - 1);
        return 0;
    }
    const long long estimate = load(state->round_trip_ns);
    if (estimate == 0) return cap;
    if (estimate > kNeverSpinFactor * cap) return 0;
    const long long window = 2 * estimate + kWindowSlackNs;
    return window < cap ? window : cap;
}

void note_spin(FdState *state, bool caught) {
    if (state == nullptr) return;
    if (caught) {
        store(state->spin_misses, 0u);
        return;
    }
    const unsigned misses = load(state->spin_misses) + 1;
    store(state->spin_misses, misses);
    const unsigned skips = misses >= 6 ? kMaxSkips : (1u << misses) - 1;
    store(state->spin_skips, skips);
}

}  // namespace sock_internal

extern "C" {

void sock_set_spin(int cap_us) {
    if (cap_us < 0) cap_us = 0;
    if (cap_us > SOCK_MAX_SPIN_CAP_US) cap_us = SOCK_MAX_SPIN_CAP_US;
    __atomic_store_n(&sock_internal::spin_cap_us, cap_us, __ATOMIC_RELAXED);
}

int sock_spin_cap(void) { return __atomic_load_n(&sock_internal::spin_cap_us, __ATOMIC_RELAXED); }

}  // extern "C"
