// The spinning receive of the socket layer against plain loopback peers: the
// process-wide cap and its clamping; results, time-outs and the stale-reply
// rules that stay the same whatever the cap; a spin that never stretches a
// time-out; and a slow peer that does not make every receive spin.
//
// Nothing here depends on spinning being fast. Timing checks are lower bounds,
// generous upper bounds, or the quickest of several tries; CPU time is only
// bounded from above (load and sanitizers make it smaller, never larger).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>

#include "sock.h"
#include "support/local_port.h"
#include "support/spin_cap.h"
#include "support/unique_fd.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

char kLoopback[] = "127.0.0.1";

constexpr float kRelaxedTimeout = 5.0f;  // for exchanges that are meant to succeed
constexpr float kShortTimeout = 0.1f;    // for exchanges that are meant to time out

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

using test_support::SpinCap;
using test_support::UniqueFd;

UniqueFd bound_loopback_socket(int type) {
    UniqueFd fd(socket(AF_INET, type | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    if (type == SOCK_STREAM) {
        EXPECT_EQ(listen(fd.get(), 16), 0);
    }
    return fd;
}

using test_support::local_port;

// Thread CPU time (user and system) of the calling thread.
std::chrono::microseconds thread_cpu_time() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// A loopback peer whose behaviour is a script run on a thread of its own.
// Every wait of the script also watches a stop eventfd, so the destructor
// can end any script promptly and join it. Scripts stop when a wait says so.
class ScriptedPeer {
public:
    ScriptedPeer(const ScriptedPeer &) = delete;
    ScriptedPeer &operator=(const ScriptedPeer &) = delete;

    uint16_t port() const { return local_port(socket_.get()); }

    // Waits until fd is readable; false once the peer is being stopped.
    bool wait_readable(int fd) {
        pollfd waits[2] = {{fd, POLLIN, 0}, {stop_.get(), POLLIN, 0}};
        while (ppoll(waits, 2, nullptr, nullptr) < 0) {
        }
        return waits[1].revents == 0;
    }

    // The module's own slowness: lets `delay` pass, or less when stopped.
    // False once the peer is being stopped.
    bool pause(std::chrono::microseconds delay) {
        pollfd wait = {stop_.get(), POLLIN, 0};
        const timespec span = {static_cast<time_t>(delay.count() / 1000000),
                               static_cast<long>(delay.count() % 1000000) * 1000};
        return ppoll(&wait, 1, &span, nullptr) == 0;
    }

protected:
    explicit ScriptedPeer(int type) : socket_(bound_loopback_socket(type)), stop_(eventfd(0, EFD_CLOEXEC)) {}
    ~ScriptedPeer() { stop(); }

    // Derived constructors start the script once their members are ready.
    void start(std::function<void()> run) { thread_ = std::thread(std::move(run)); }
    // Derived destructors stop first, while their members are still alive.
    void stop() {
        if (!thread_.joinable()) return;
        const uint64_t one = 1;
        EXPECT_EQ(write(stop_.get(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
        thread_.join();
    }

    UniqueFd socket_;

private:
    UniqueFd stop_;
    std::thread thread_;
};

struct Datagram {
    std::string bytes;
    sockaddr_in from{};
};

class UdpPeer : public ScriptedPeer {
public:
    using Script = std::function<void(UdpPeer &)>;
    explicit UdpPeer(Script script) : ScriptedPeer(SOCK_DGRAM) {
        start([this, script = std::move(script)] { script(*this); });
    }
    ~UdpPeer() { stop(); }

    // The next datagram; nullopt once the peer is being stopped.
    std::optional<Datagram> receive() {
        if (!wait_readable(socket_.get())) return std::nullopt;
        char buf[1024];
        Datagram datagram;
        socklen_t from_len = sizeof datagram.from;
        const ssize_t n =
            recvfrom(socket_.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&datagram.from), &from_len);
        datagram.bytes.assign(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
        return datagram;
    }
    // Sends bytes to where the datagram came from.
    void reply(const Datagram &to, const std::string &bytes) {
        sendto(socket_.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr *>(&to.from),
               sizeof to.from);
    }
};

std::string answer_to(const std::string &request) { return "re:" + request; }

// Answers every request with "re:" and the request, after `delay`.
UdpPeer::Script echo_after(std::chrono::microseconds delay) {
    return [delay](UdpPeer &peer) {
        while (auto request = peer.receive()) {
            if (delay.count() > 0 && !peer.pause(delay)) return;
            peer.reply(*request, answer_to(request->bytes));
        }
    };
}

// A UDP descriptor of the socket layer connected to a loopback port, taken
// down on scope exit.
class UdpClient {
public:
    UdpClient(uint16_t port, float timeout) {
        EXPECT_EQ(sock_open(&sock_, kLoopback, port), 0);
        sock_.timeout = timeout;
        EXPECT_EQ(sock_connect_udp(&sock_), 0);
    }
    ~UdpClient() {
        sock_disconnect(&sock_);
        sock_close(&sock_);
    }
    UdpClient(const UdpClient &) = delete;
    UdpClient &operator=(const UdpClient &) = delete;

    sock_header *get() { return &sock_; }
    void set_timeout(float seconds) { sock_.timeout = seconds; }

    struct Reply {
        int status;
        std::string bytes;
    };
    // Sends request, then reads one reply of up to `room` bytes with
    // sock_read, or of exactly `room` bytes with sock_read_all.
    Reply exchange(const std::string &request, int room, bool whole = false) {
        const int sent = sock_write(&sock_, request.data(), static_cast<int>(request.size()));
        if (sent != static_cast<int>(request.size())) return {sent < 0 ? sent : SOCK_ERROR, {}};
        std::string buf(static_cast<std::size_t>(room), '\0');
        const int status = whole ? sock_read_all(&sock_, buf.data(), room) : sock_read(&sock_, buf.data(), room);
        buf.resize(status > 0 ? static_cast<std::size_t>(status) : 0);
        return {status, buf};
    }

private:
    sock_header sock_{};
};

// ---- the cap ----

TEST(SpinCap, IsOnByDefault) {
    EXPECT_EQ(sock_spin_cap(), SOCK_DEFAULT_SPIN_CAP_US);
    EXPECT_GT(SOCK_DEFAULT_SPIN_CAP_US, 0);
    EXPECT_LE(SOCK_DEFAULT_SPIN_CAP_US, SOCK_MAX_SPIN_CAP_US);
}

struct Clamp {
    const char *name;
    int asked;
    int in_force;
};

class SpinCapClamps : public testing::TestWithParam<Clamp> {};

TEST_P(SpinCapClamps, ToItsRangeAndReadsBack) {
    const SpinCap restore(sock_spin_cap());
    sock_set_spin(GetParam().asked);
    EXPECT_EQ(sock_spin_cap(), GetParam().in_force);
}

INSTANTIATE_TEST_SUITE_P(Values, SpinCapClamps,
                         testing::Values(Clamp{"LowestInt", INT_MIN, 0}, Clamp{"Negative", -1, 0}, Clamp{"Off", 0, 0},
                                         Clamp{"OneMicrosecond", 1, 1},
                                         Clamp{"TheDefault", SOCK_DEFAULT_SPIN_CAP_US, SOCK_DEFAULT_SPIN_CAP_US},
                                         Clamp{"TheLargest", SOCK_MAX_SPIN_CAP_US, SOCK_MAX_SPIN_CAP_US},
                                         Clamp{"OneAboveTheLargest", SOCK_MAX_SPIN_CAP_US + 1, SOCK_MAX_SPIN_CAP_US},
                                         Clamp{"HighestInt", INT_MAX, SOCK_MAX_SPIN_CAP_US}),
                         [](const testing::TestParamInfo<Clamp> &info) { return std::string(info.param.name); });

// ---- the same results whatever the cap ----

struct SpinMode {
    const char *name;
    int cap_us;
};

class AnyCap : public testing::TestWithParam<SpinMode> {
protected:
    SpinCap cap_{GetParam().cap_us};
};

INSTANTIATE_TEST_SUITE_P(Spin, AnyCap,
                         testing::Values(SpinMode{"off", 0}, SpinMode{"default", SOCK_DEFAULT_SPIN_CAP_US},
                                         SpinMode{"largest", SOCK_MAX_SPIN_CAP_US}),
                         [](const testing::TestParamInfo<SpinMode> &info) { return std::string(info.param.name); });

TEST_P(AnyCap, UdpPromptPeerEveryReplyIsItsOwn) {
    UdpPeer peer(echo_after(0us));
    UdpClient client(peer.port(), kRelaxedTimeout);
    // Short and long requests, read with sock_read (room to spare) and with
    // sock_read_all (exactly the reply's size), in turn.
    for (int i = 0; i < 200; ++i) {
        SCOPED_TRACE(testing::Message() << "exchange " << i);
        std::string request = "q" + std::to_string(i);
        if (i % 3 == 0) request.resize(255 + 8, static_cast<char>('a' + i % 26));
        const std::string expected = answer_to(request);
        const bool whole = i % 2 == 1;
        const UdpClient::Reply reply = client.exchange(request, whole ? static_cast<int>(expected.size()) : 512, whole);
        ASSERT_EQ(reply.status, static_cast<int>(expected.size()));
        ASSERT_EQ(reply.bytes, expected);
    }
}

TEST_P(AnyCap, UdpPeerSlowerThanAnyCapRepliesStayRight) {
    UdpPeer peer(echo_after(2ms));
    UdpClient client(peer.port(), kRelaxedTimeout);
    for (int i = 0; i < 16; ++i) {
        SCOPED_TRACE(testing::Message() << "exchange " << i);
        const std::string request = "slow" + std::to_string(i);
        const UdpClient::Reply reply = client.exchange(request, 64);
        ASSERT_EQ(reply.status, static_cast<int>(answer_to(request).size()));
        ASSERT_EQ(reply.bytes, answer_to(request));
    }
}

TEST_P(AnyCap, UdpTimeOutEndsWithinItsBoundAndTheNextExchangeIsClean) {
    // The first two requests go unanswered: the first receive on a fresh
    // descriptor spins for the whole cap, and a time-out starts afresh.
    UdpPeer peer([](UdpPeer &self) {
        for (int ignored = 0; ignored < 2; ++ignored)
            if (!self.receive()) return;
        echo_after(0us)(self);
    });
    UdpClient client(peer.port(), kShortTimeout);
    for (const bool whole : {false, true}) {
        SCOPED_TRACE(whole ? "sock_read_all" : "sock_read");
        const auto start = Clock::now();
        EXPECT_EQ(client.exchange("unanswered", 64, whole).status, SOCK_TIMEOUT);
        const double elapsed = seconds_since(start);
        EXPECT_GE(elapsed, kShortTimeout);
        EXPECT_LE(elapsed, 5 * kShortTimeout + 1.0);  // generous: slow CI under sanitizers
    }
    client.set_timeout(kRelaxedTimeout);
    const UdpClient::Reply reply = client.exchange("answered", 64);
    EXPECT_EQ(reply.status, static_cast<int>(answer_to("answered").size()));
    EXPECT_EQ(reply.bytes, answer_to("answered"));
}

TEST_P(AnyCap, UdpLateReplyArrivingWhileTheNextRequestWaitsIsNotTaken) {
    // The peer holds the first request until the second arrives (so after the
    // client's time-out), then answers both in order: the late answer is
    // under way while the client waits for the second.
    UdpPeer peer([](UdpPeer &self) {
        const auto first = self.receive();
        const auto second = first ? self.receive() : std::nullopt;
        if (!second) return;
        self.reply(*first, answer_to(first->bytes));
        self.reply(*second, answer_to(second->bytes));
        echo_after(0us)(self);
    });
    UdpClient client(peer.port(), kShortTimeout);
    EXPECT_EQ(client.exchange("first", 64).status, SOCK_TIMEOUT);
    client.set_timeout(kRelaxedTimeout);
    EXPECT_EQ(client.exchange("second", 64).bytes, answer_to("second"));
    EXPECT_EQ(client.exchange("third", 64).bytes, answer_to("third"));
}

TEST_P(AnyCap, UdpDuplicateReplyWaitingIsNotTheNextReply) {
    std::promise<void> duplicate_sent;
    UdpPeer peer([&duplicate_sent](UdpPeer &self) {
        const auto first = self.receive();
        if (!first) return;
        self.reply(*first, answer_to(first->bytes));
        self.reply(*first, answer_to(first->bytes));
        duplicate_sent.set_value();
        echo_after(0us)(self);
    });
    UdpClient client(peer.port(), kRelaxedTimeout);
    EXPECT_EQ(client.exchange("first", 64).bytes, answer_to("first"));
    ASSERT_EQ(duplicate_sent.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(client.exchange("second", 64).bytes, answer_to("second"));
}

// ---- TCP ----

class TcpPeer : public ScriptedPeer {
public:
    using Script = std::function<void(TcpPeer &)>;
    explicit TcpPeer(Script script) : ScriptedPeer(SOCK_STREAM) {
        start([this, script = std::move(script)] { script(*this); });
    }
    ~TcpPeer() { stop(); }

    // Accepts the next connection; false once the peer is being stopped.
    bool accept_connection() {
        if (!wait_readable(socket_.get())) return false;
        connection_ = std::make_unique<UniqueFd>(accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        // A piece sent right behind another must not wait for its ACK.
        const int one = 1;
        setsockopt(connection_->get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return connection_->get() >= 0;
    }
    // Receives exactly len bytes; nullopt when stopped or the client closed.
    std::optional<std::string> receive(std::size_t len) {
        std::string bytes;
        while (bytes.size() < len) {
            if (!wait_readable(connection_->get())) return std::nullopt;
            char buf[512];
            const ssize_t n = recv(connection_->get(), buf, std::min(sizeof buf, len - bytes.size()), 0);
            if (n <= 0) return std::nullopt;
            bytes.append(buf, static_cast<std::size_t>(n));
        }
        return bytes;
    }
    void send_bytes(const std::string &bytes) {
        EXPECT_EQ(send(connection_->get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    void close_connection() { connection_.reset(); }

private:
    std::unique_ptr<UniqueFd> connection_;
};

class TcpClient {
public:
    TcpClient(uint16_t port, float timeout) {
        EXPECT_EQ(sock_open(&sock_, kLoopback, port), 0);
        sock_.timeout = timeout;
        connect_status_ = sock_connect_tcp(&sock_);
    }
    ~TcpClient() {
        sock_disconnect(&sock_);
        sock_close(&sock_);
    }
    TcpClient(const TcpClient &) = delete;
    TcpClient &operator=(const TcpClient &) = delete;

    sock_header *get() { return &sock_; }
    int connect_status() const { return connect_status_; }

private:
    sock_header sock_{};
    int connect_status_ = SOCK_ERROR;
};

// The request is 4 bytes: the reply's length (2 bytes, big-endian), the
// length of its first piece (2 bytes); a first piece shorter than the reply
// is followed by the rest a millisecond later. The reply's bytes count up from
// the request's first byte, so a reply taken for another shows.
std::string tcp_request(int reply_length, int first_piece) {
    return {static_cast<char>(reply_length >> 8), static_cast<char>(reply_length), static_cast<char>(first_piece >> 8),
            static_cast<char>(first_piece)};
}

std::string tcp_reply(int reply_length, char seed) {
    std::string reply(static_cast<std::size_t>(reply_length), '\0');
    for (std::size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<char>(seed + static_cast<char>(i));
    return reply;
}

void tcp_answer_requests(TcpPeer &peer) {
    if (!peer.accept_connection()) return;
    while (auto request = peer.receive(4)) {
        const auto byte = [&](int i) { return static_cast<unsigned char>((*request)[static_cast<std::size_t>(i)]); };
        const int reply_length = byte(0) << 8 | byte(1);
        const int first_piece = byte(2) << 8 | byte(3);
        const std::string reply = tcp_reply(reply_length, static_cast<char>(byte(1)));
        peer.send_bytes(reply.substr(0, static_cast<std::size_t>(first_piece)));
        if (first_piece < reply_length) {
            if (!peer.pause(1ms)) return;
            peer.send_bytes(reply.substr(static_cast<std::size_t>(first_piece)));
        }
    }
}

struct TcpPieces {
    const char *name;
    int reply_length;
    int first_piece;
};
void PrintTo(const TcpPieces &c, std::ostream *out) { *out << c.name; }
const TcpPieces kTcpPieces[] = {
    {"FourBytesAtOnce", 4, 4},
    {"FullPacketAtOnce", 263, 263},  // 255 data bytes and an 8-byte header
    {"OneByteThenTheRest", 263, 1},
    {"AllButTheLastByteThenTheLast", 263, 262},
};

class TcpReplies : public testing::TestWithParam<std::tuple<SpinMode, TcpPieces>> {
protected:
    SpinCap cap_{std::get<0>(GetParam()).cap_us};
};

TEST_P(TcpReplies, WholeAndInPieces) {
    const TcpPieces &c = std::get<1>(GetParam());
    TcpPeer peer(tcp_answer_requests);
    TcpClient client(peer.port(), kRelaxedTimeout);
    ASSERT_EQ(client.connect_status(), 0);
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        const std::string request = tcp_request(c.reply_length, c.first_piece);
        const std::string expected = tcp_reply(c.reply_length, request[1]);
        std::string buf(expected.size(), '\0');
        ASSERT_EQ(sock_write_all(client.get(), request.data(), 4), 4);
        if (round % 2 == 0) {
            ASSERT_EQ(sock_read_all(client.get(), buf.data(), c.reply_length), c.reply_length);
        } else {
            // A single read takes what has come, at least the first piece's first byte.
            const int got = sock_read(client.get(), buf.data(), c.reply_length);
            ASSERT_GE(got, 1);
            ASSERT_LE(got, c.reply_length);
            if (got < c.reply_length) {
                ASSERT_EQ(sock_read_all(client.get(), buf.data() + got, c.reply_length - got), c.reply_length - got);
            }
        }
        ASSERT_EQ(buf, expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Spin, TcpReplies,
                         testing::Combine(testing::Values(SpinMode{"off", 0},
                                                          SpinMode{"default", SOCK_DEFAULT_SPIN_CAP_US},
                                                          SpinMode{"largest", SOCK_MAX_SPIN_CAP_US}),
                                          testing::ValuesIn(kTcpPieces)),
                         [](const testing::TestParamInfo<std::tuple<SpinMode, TcpPieces>> &info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

TEST_P(AnyCap, TcpTimeOutThenAPeerThatCloses) {
    // The listening socket's backlog completes the connection; the test
    // plays the peer on the accepted end.
    const UniqueFd listener = bound_loopback_socket(SOCK_STREAM);
    TcpClient client(local_port(listener.get()), kShortTimeout);
    ASSERT_EQ(client.connect_status(), 0);
    const UniqueFd peer(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_GE(peer.get(), 0);

    char buf[8];
    const auto start = Clock::now();
    EXPECT_EQ(sock_read_all(client.get(), buf, sizeof buf), SOCK_TIMEOUT);
    const double elapsed = seconds_since(start);
    EXPECT_GE(elapsed, kShortTimeout);
    EXPECT_LE(elapsed, 5 * kShortTimeout + 1.0);

    client.get()->timeout = kRelaxedTimeout;
    ASSERT_EQ(send(peer.get(), "xy", 2, MSG_NOSIGNAL), 2);
    shutdown(peer.get(), SHUT_WR);
    EXPECT_EQ(sock_read_all(client.get(), buf, sizeof buf), SOCK_ERROR) << "the peer closed after 2 of 8 bytes";
    EXPECT_EQ(sock_read(client.get(), buf, sizeof buf), 0) << "a plain read reports the close as 0";
}

// ---- the policy ----

// How long a loop like the spin's (a check, then a yield) takes to see `span`
// pass. On a machine so loaded that even this overshoots by the cap, a spin's
// length cannot be judged from outside.
Clock::duration yielding_wait(std::chrono::microseconds span) {
    const auto start = Clock::now();
    while (Clock::now() - start < span) sched_yield();
    return Clock::now() - start;
}

// A time-out shorter than the cap: the quickest of several tries must end well
// before the cap would have, so the spin was cut to the time-out. Every try
// still lasts at least the time-out.
struct Transport {
    const char *name;
    int type;
};

class SpinPolicyTransport : public testing::TestWithParam<Transport> {};

TEST_P(SpinPolicyTransport, ASpinNeverOutlastsTheTimeOut) {
    const SpinCap cap(SOCK_MAX_SPIN_CAP_US);
    constexpr auto kTimeout = 100us;
    constexpr auto kCap = std::chrono::microseconds(SOCK_MAX_SPIN_CAP_US);
    constexpr int kTries = 16;
    const float timeout_seconds = std::chrono::duration<float>(kTimeout).count();
    {
        const Transport &c = GetParam();
        // Nobody answers: a bound UDP socket nobody reads, or a listening
        // socket whose backlog completes the connection.
        const UniqueFd silent = bound_loopback_socket(c.type);
        auto quickest = Clock::duration::max();
        auto quickest_yielding_wait = Clock::duration::max();
        for (int i = 0; i < kTries; ++i) {
            // A fresh descriptor each time: it has no round trips yet, so it
            // would spin for the whole cap.
            sock_header sock{};
            ASSERT_EQ(sock_open(&sock, kLoopback, local_port(silent.get())), 0);
            sock.timeout = timeout_seconds;
            ASSERT_EQ(c.type == SOCK_DGRAM ? sock_connect_udp(&sock) : sock_connect_tcp(&sock), 0);
            char buf[8] = {'q'};
            if (c.type == SOCK_DGRAM) {
                ASSERT_EQ(sock_write(&sock, buf, 1), 1);
            }
            const auto start = Clock::now();
            const int status = sock_read(&sock, buf, sizeof buf);
            const auto elapsed = Clock::now() - start;
            sock_close(&sock);
            EXPECT_EQ(status, SOCK_TIMEOUT);
            EXPECT_GE(elapsed, kTimeout);
            quickest = std::min(quickest, elapsed);
            quickest_yielding_wait = std::min(quickest_yielding_wait, yielding_wait(kTimeout));
        }
        const auto in_us = [](Clock::duration d) {
            return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
        };
        if (quickest_yielding_wait >= kCap / 2) {
            GTEST_SKIP() << "too loaded to judge: the quickest yielding wait of " << in_us(kTimeout) << " us took "
                         << in_us(quickest_yielding_wait) << " us";
        }
        EXPECT_LT(quickest, kCap) << "quickest time-out: " << in_us(quickest) << " us";
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, SpinPolicyTransport,
                         testing::Values(Transport{"Udp", SOCK_DGRAM}, Transport{"Tcp", SOCK_STREAM}),
                         [](const testing::TestParamInfo<Transport> &info) { return std::string(info.param.name); });

// A peer whose replies always come after the cap: after the first few misses
// the policy stops spinning, so the receives cost far less CPU than a spin of
// the whole cap each.
TEST(SpinPolicy, ASlowPeerDoesNotCostTheCapOnEveryReceive) {
    const SpinCap cap(SOCK_MAX_SPIN_CAP_US);
    constexpr int kExchanges = 64;
    constexpr auto kSpinningEveryTime = kExchanges * std::chrono::microseconds(SOCK_MAX_SPIN_CAP_US);
    UdpPeer peer(echo_after(2ms));
    UdpClient client(peer.port(), kRelaxedTimeout);
    const auto cpu_before = thread_cpu_time();
    for (int i = 0; i < kExchanges; ++i) {
        SCOPED_TRACE(testing::Message() << "exchange " << i);
        const std::string request = "slow" + std::to_string(i);
        ASSERT_EQ(client.exchange(request, 64).bytes, answer_to(request));
    }
    const auto cpu = thread_cpu_time() - cpu_before;
    EXPECT_LT(cpu, kSpinningEveryTime / 2) << "CPU time of " << kExchanges << " receives: " << cpu.count() << " us";
}

}  // namespace
