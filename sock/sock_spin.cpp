// The spinning receive. Over loopback or a short link most of a round trip is
// the client waking up from a blocking receive; polling a non-blocking receive
// for a few tens of microseconds catches the reply before the scheduler would.
// The window follows the round trips the descriptor actually sees, so a
// module slower than the cap costs no spinning beyond a rare probe.
#include <cerrno>

#include "sock_internal.h"

namespace sock_internal {

namespace {

int spin_cap_us = SOCK_DEFAULT_SPIN_CAP_US;

// A descriptor whose replies come slower than the cap tries spinning again once
// in this many receives, so it notices when the module gets faster.
constexpr unsigned kProbeEvery = 64;
// Slack over the smoothed round trip, for jitter.
constexpr long long kWindowSlackNs = 5000;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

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
    const unsigned receives = load(state->receives) + 1;
    store(state->receives, receives);
    const long long estimate = load(state->round_trip_ns);
    if (estimate == 0) return cap;
    if (estimate > cap) return receives % kProbeEvery == 0 ? cap : 0;
    const long long window = 2 * estimate + kWindowSlackNs;
    return window < cap ? window : cap;
}

int spin_receive(int fd, void *buf, int len, long long window_ns) {
    const long long until = now_ns() + window_ns;
    for (;;) {
        const ssize_t n = recv(fd, buf, static_cast<size_t>(len), MSG_DONTWAIT);
        if (n >= 0) return static_cast<int>(n);
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return SOCK_ERROR;
        if (now_ns() >= until) return kSpinMissed;
        cpu_relax();
    }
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
