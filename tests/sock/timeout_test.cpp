// Time-outs end when they should: never before the time-out, and within a
// small fraction of a millisecond after it, whether the receive spins or
// not; and a spin never takes a reply that arrived after its deadline.
//
// Only the quickest of several tries is held to the upper bound, and the
// bound is skipped when the machine cannot even run a plain ppoll of the same
// length on time (then it is too loaded to judge).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "reply_script_peer.h"
#include "sock.h"
#include "sock_internal.h"
#include "support/spin_cap.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

char kLoopback[] = "127.0.0.1";
// How far past the time-out the quickest try may end.
constexpr auto kLateBy = 2ms;
constexpr int kTries = 10;

using test_support::SpinCap;

struct SpinMode {
    const char *name;
    int cap_us;
};
const SpinMode kSpinModes[] = {{"SpinOff", 0}, {"SpinOn", SOCK_DEFAULT_SPIN_CAP_US}};

struct Asked {
    const char *name;
    std::chrono::nanoseconds timeout;
};
// Below the kernel's tick, at it, and long enough for the kernel's own time-out to carry the bulk.
const Asked kAsked[] = {{"TwoMicroseconds", 2us}, {"OneMillisecond", 1ms}, {"SixtyMilliseconds", 60ms}};

void PrintTo(const SpinMode &m, std::ostream *out) { *out << m.name; }
void PrintTo(const Asked &a, std::ostream *out) { *out << a.name; }

long long in_us(Clock::duration d) { return std::chrono::duration_cast<std::chrono::microseconds>(d).count(); }

// The quickest of kTries plain ppoll waits of span on nothing.
Clock::duration quickest_ppoll(std::chrono::nanoseconds span) {
    auto quickest = Clock::duration::max();
    for (int i = 0; i < kTries; ++i) {
        const timespec wait = {static_cast<time_t>(span.count() / 1000000000),
                               static_cast<long>(span.count() % 1000000000)};
        const auto start = Clock::now();
        ppoll(nullptr, 0, &wait, nullptr);
        quickest = std::min(quickest, Clock::now() - start);
    }
    return quickest;
}

class TimeOut : public testing::TestWithParam<std::tuple<SpinMode, Asked>> {};

TEST_P(TimeOut, EndsNotBeforeAndSoonAfterTheTimeOut) {
    const auto &[mode, asked] = GetParam();
    const SpinCap cap(mode.cap_us);
    // Nobody answers: a bound socket nobody reads.
    reply_script::Peer silent([](uint64_t) { return reply_script::Answer{.copies = 0}; });
    sock_header sock{};
    ASSERT_EQ(sock_open(&sock, kLoopback, silent.port()), 0);
    sock.timeout = std::chrono::duration<float>(asked.timeout).count();
    ASSERT_EQ(sock_connect_udp(&sock), 0);
    auto quickest = Clock::duration::max();
    for (int i = 0; i < kTries; ++i) {
        char buf[16] = {'q'};
        ASSERT_EQ(sock_write(&sock, buf, 1), 1);
        const auto start = Clock::now();
        const int status = sock_read(&sock, buf, sizeof buf);
        const auto elapsed = Clock::now() - start;
        EXPECT_EQ(status, SOCK_TIMEOUT);
        EXPECT_GE(elapsed, asked.timeout) << "try " << i << " ended after " << in_us(elapsed) << " us";
        quickest = std::min(quickest, elapsed);
    }
    sock_close(&sock);
    const auto baseline = quickest_ppoll(asked.timeout);
    if (baseline > asked.timeout + kLateBy / 2)
        GTEST_SKIP() << "too loaded to judge: a plain ppoll of " << in_us(asked.timeout) << " us took "
                     << in_us(baseline) << " us at best";
    EXPECT_LE(quickest, asked.timeout + kLateBy)
        << "quickest time-out of " << in_us(asked.timeout) << " us: " << in_us(quickest) << " us";
    std::cout << "[ figures  ] asked " << in_us(asked.timeout) << " us, " << mode.name << ": quickest "
              << in_us(quickest) << " us (a plain ppoll: " << in_us(baseline) << " us)\n";
}

INSTANTIATE_TEST_SUITE_P(Asked, TimeOut, testing::Combine(testing::ValuesIn(kSpinModes), testing::ValuesIn(kAsked)),
                         [](const testing::TestParamInfo<std::tuple<SpinMode, Asked>> &info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

// A yield may last far longer than the spin's window (another thread on the
// same processor runs); nothing may be attempted once the window has passed.
TEST(SpinUntil, AttemptsNothingAfterItsWindowHoweverLongAYieldLasts) {
    int attempts = 0;
    const long long until = sock_internal::now_ns() + 100000;  // 100 us
    const int result = sock_internal::spin_until(
        until, [&] { return ++attempts, sock_internal::kAgain; }, [] { std::this_thread::sleep_for(1ms); });
    EXPECT_EQ(result, sock_internal::kAgain);
    EXPECT_EQ(attempts, 1);
}

class SameProcessor : public testing::TestWithParam<SpinMode> {};

// The client and a prompt peer share one processor, so the client's yield
// lets the peer run and answer: with a 2 us time-out the reply then comes
// after the deadline, and taking it would be taking data the call had
// stopped waiting for. The peer notes when each reply left; a reply taken
// must have left before the deadline.
TEST_P(SameProcessor, NoReplyIsTakenThatLeftAfterTheDeadline) {
    const SpinCap cap(GetParam().cap_us);
    constexpr long long kTimeoutNs = 2000;
    constexpr int kReads = 300;
    cpu_set_t before;
    ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof before, &before), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof one, &one), 0);
    std::vector<long long> began(kReads);
    std::vector<bool> taken(kReads);
    std::vector<long long> left;
    {
        reply_script::Peer peer([](uint64_t) { return reply_script::Answer{}; });  // made here: same processor
        sock_header sock{};
        ASSERT_EQ(sock_open(&sock, kLoopback, peer.port()), 0);
        sock.timeout = static_cast<float>(kTimeoutNs) * 1e-9f;
        ASSERT_EQ(sock_connect_udp(&sock), 0);
        for (int i = 0; i < kReads; ++i) {
            char buf[64];
            const std::string request = "read " + std::to_string(i);
            ASSERT_EQ(sock_write(&sock, request.data(), static_cast<int>(request.size())),
                      static_cast<int>(request.size()));
            began[i] = reply_script::monotonic_ns();
            taken[i] = sock_read(&sock, buf, sizeof buf) > 0;
        }
        sock_close(&sock);
        const auto patience = Clock::now() + 10s;
        while (peer.first_reply_times().size() < kReads && Clock::now() < patience) std::this_thread::sleep_for(1ms);
        left = peer.first_reply_times();
    }
    ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof before, &before), 0);
    ASSERT_EQ(left.size(), static_cast<std::size_t>(kReads));
    int late = 0;
    int taken_count = 0;
    for (int i = 0; i < kReads; ++i) {
        if (!taken[i]) continue;
        ++taken_count;
        // The call's own clock starts a little after `began`; a microsecond
        // covers that unless the thread was preempted just there, which a
        // tolerance of two reads absorbs.
        if (left[i] > began[i] + kTimeoutNs + 1000) ++late;
    }
    EXPECT_LE(late, 2) << late << " of " << taken_count << " replies taken had left after the deadline";
}

INSTANTIATE_TEST_SUITE_P(Spin, SameProcessor, testing::ValuesIn(kSpinModes),
                         [](const testing::TestParamInfo<SpinMode> &info) { return std::string(info.param.name); });

}  // namespace
