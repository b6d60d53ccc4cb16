// What keeps the emulator answering whoever asks: replies leave from the
// address a request was sent to, the delayed-reply queue has a bound, and a
// data-port client that keeps the port waiting neither blocks the others nor
// holds its connection for ever.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "data_port.h"
#include "emulator.h"
#include "support/udp_test_client.h"

namespace {

using test_support::read_request;
using test_support::UdpTestClient;
using namespace std::chrono_literals;

constexpr auto kPatience = 10s;  // what a wait may take on a slow, sanitised machine before it counts as lost

// ---- the address a reply leaves from ----

struct ReplyAddressCase {
    const char *name;
    const char *bind_address;
    const char *destination;  // where the client sends its request (connected there)
    emu::Fault fault;         // faithful, or a delay: the queued reply must keep its address too
    bool busy_poll;
};

void PrintTo(const ReplyAddressCase &c, std::ostream *out) { *out << c.name; }

class ReplyAddress : public testing::TestWithParam<ReplyAddressCase> {};

TEST_P(ReplyAddress, AConnectedClientHearsTheReplyFromWhereItSentTheRequest) {
    const ReplyAddressCase &c = GetParam();
    emu::Options options;
    options.bind_address = c.bind_address;
    options.busy_poll = c.busy_poll;
    // The hook runs after the reply has left, so the test waits for it.
    std::mutex seen_mutex;
    std::condition_variable seen_changed;
    std::optional<in_addr> seen_local;
    options.on_request = [&](const emu::RequestEvent &event) {
        {
            std::lock_guard lock(seen_mutex);
            seen_local = event.local;
        }
        seen_changed.notify_all();
    };
    emu::Emulator emulator(options);
    emulator.script(c.fault);
    emulator.load(0x40, std::vector<uint8_t>{0xCA, 0xFE});

    // A connected socket takes datagrams only from the address it sent to.
    UdpTestClient client(emulator.port(), c.destination);
    client.send(read_request(/*id=*/7, /*length=*/2, /*address=*/0x40));
    EXPECT_THAT(client.receive(kPatience), testing::Optional(testing::ElementsAre(0xFF, 0xC0, 0x07, 0x02,  // [0:4)
                                                                                  0x00, 0x00, 0x00, 0x40,  // [4:8)
                                                                                  0xCA, 0xFE)));           // [8:10)
    char local[INET_ADDRSTRLEN] = "";
    {
        std::unique_lock lock(seen_mutex);
        ASSERT_TRUE(seen_changed.wait_for(lock, kPatience, [&] { return seen_local.has_value(); }));
        ::inet_ntop(AF_INET, &*seen_local, local, sizeof local);
    }
    EXPECT_STREQ(local, c.destination);
}

INSTANTIATE_TEST_SUITE_P(Emulator, ReplyAddress,
                         testing::Values(ReplyAddressCase{.name = "WildcardAnswers127_0_0_2",
                                                          .bind_address = "0.0.0.0",
                                                          .destination = "127.0.0.2",
                                                          .fault = emu::Fault::faithful(),
                                                          .busy_poll = false},
                                         ReplyAddressCase{.name = "WildcardAnswers127_0_0_1",
                                                          .bind_address = "0.0.0.0",
                                                          .destination = "127.0.0.1",
                                                          .fault = emu::Fault::faithful(),
                                                          .busy_poll = false},
                                         ReplyAddressCase{.name = "WildcardBusyPollAnswers127_0_0_3",
                                                          .bind_address = "0.0.0.0",
                                                          .destination = "127.0.0.3",
                                                          .fault = emu::Fault::faithful(),
                                                          .busy_poll = true},
                                         ReplyAddressCase{.name = "WildcardDelayedReplyLeavesFrom127_0_0_2",
                                                          .bind_address = "0.0.0.0",
                                                          .destination = "127.0.0.2",
                                                          .fault = emu::Fault::delay_by(20ms),
                                                          .busy_poll = false},
                                         ReplyAddressCase{.name = "WildcardDuplicateLeavesFrom127_0_0_2",
                                                          .bind_address = "0.0.0.0",
                                                          .destination = "127.0.0.2",
                                                          .fault = emu::Fault::duplicate(),
                                                          .busy_poll = false},
                                         ReplyAddressCase{.name = "LoopbackBindAnswersAsBefore",
                                                          .bind_address = "127.0.0.1",
                                                          .destination = "127.0.0.1",
                                                          .fault = emu::Fault::faithful(),
                                                          .busy_poll = false}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- the delayed-reply queue ----

struct DelayBoundCase {
    const char *name;
    std::size_t bound;
    int delayed_requests;
    uint64_t expected_dropped;
};

void PrintTo(const DelayBoundCase &c, std::ostream *out) { *out << c.name; }

class DelayedQueue : public testing::TestWithParam<DelayBoundCase> {};

TEST_P(DelayedQueue, HoldsAtMostItsBoundAndCountsWhatItDrops) {
    const DelayBoundCase &c = GetParam();
    emu::Options options;
    options.max_delayed_replies = c.bound;
    emu::Emulator emulator(options);
    for (int i = 0; i < c.delayed_requests; ++i) emulator.script(emu::Fault::delay_by(1h));  // due long after stop

    UdpTestClient client(emulator.port());
    for (int i = 0; i < c.delayed_requests; ++i) client.send(read_request(static_cast<uint8_t>(i), 4, 0));
    // Served after all of them: the emulator still answers promptly.
    client.send(read_request(/*id=*/200, 4, 0));
    const auto reply = client.receive(kPatience);
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)[2], 200);

    const emu::Counters counters = emulator.counters();
    EXPECT_EQ(counters.requests_served(), static_cast<uint64_t>(c.delayed_requests) + 1);
    EXPECT_EQ(counters.delayed, static_cast<uint64_t>(c.delayed_requests));
    EXPECT_EQ(counters.delayed_dropped, c.expected_dropped);
    EXPECT_EQ(counters.replies_sent, 1u);
}

INSTANTIATE_TEST_SUITE_P(Emulator, DelayedQueue,
                         testing::Values(DelayBoundCase{"BelowTheBoundNothingIsDropped", 8, 5, 0},
                                         DelayBoundCase{"AtTheBoundTheRestIsDropped", 2, 5, 3},
                                         DelayBoundCase{"ABoundOf0DropsEveryDelayedReply", 0, 3, 3}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- data-port clients that keep the port waiting ----

const std::array<uint8_t, 8> kDataRequest = {0xA3, 0, 0, 0, 0, 0, 0, 0x28};

// A plain TCP client, so the test decides byte by byte what the port sees.
class TcpTestClient {
public:
    explicit TcpTestClient(uint16_t port) : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        if (!socket_.valid()) throw std::runtime_error("socket");
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(port);
        peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(socket_.get(), reinterpret_cast<sockaddr *>(&peer), sizeof peer) != 0)
            throw std::runtime_error("connect");
    }

    void send(std::span<const uint8_t> bytes) {
        if (!bytes.empty() &&
            ::send(socket_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
            throw std::runtime_error("send");
    }

    // Exactly `count` bytes, or nothing when they do not all come within the time-out.
    std::optional<std::vector<uint8_t>> receive(std::size_t count, std::chrono::milliseconds timeout = kPatience) {
        std::vector<uint8_t> bytes(count);
        std::size_t received = 0;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (received < count) {
            if (!wait_readable(deadline)) return std::nullopt;
            const ssize_t moved = ::recv(socket_.get(), bytes.data() + received, count - received, 0);
            if (moved <= 0) return std::nullopt;
            received += static_cast<std::size_t>(moved);
        }
        return bytes;
    }

    // Whether the port closes the connection (end of stream or reset) within
    // the time-out; whatever arrives before that is read and thrown away.
    bool closed_by_port(std::chrono::milliseconds timeout = kPatience) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::array<uint8_t, 65536> discard;
        while (wait_readable(deadline)) {
            const ssize_t moved = ::recv(socket_.get(), discard.data(), discard.size(), 0);
            if (moved <= 0) return true;
        }
        return false;
    }

private:
    bool wait_readable(std::chrono::steady_clock::time_point deadline) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd wait{socket_.get(), POLLIN, 0};
        return left.count() > 0 && ::poll(&wait, 1, static_cast<int>(left.count())) == 1;
    }

    emu::UniqueFd socket_;
};

struct StuckClientCase {
    const char *name;
    std::size_t request_bytes_sent;  // of the 8; 8 with a huge answer: a client that does not read
    uint32_t data_words;
};

void PrintTo(const StuckClientCase &c, std::ostream *out) { *out << c.name; }

class StuckDataPortClient : public testing::TestWithParam<StuckClientCase> {
protected:
    static void keep_port_waiting(TcpTestClient &stuck, const StuckClientCase &c) {
        stuck.send(std::span<const uint8_t>(kDataRequest).first(c.request_bytes_sent));
    }
};

TEST_P(StuckDataPortClient, OthersAreServedMeanwhile) {
    const StuckClientCase &c = GetParam();
    emu::DataPort port({.idle_timeout = 1h});  // the stuck client is never closed during the test
    port.set_data_words(c.data_words);
    TcpTestClient stuck(port.port());  // first in the accept queue
    keep_port_waiting(stuck, c);

    // Settings are read per request: once the stuck request is in, the next clients get a small answer.
    if (c.request_bytes_sent == kDataRequest.size()) {
        ASSERT_TRUE(port.wait_for_requests(1, kPatience));
    }
    port.set_data_words(2);
    for (int client = 0; client < 2; ++client) {
        SCOPED_TRACE("client " + std::to_string(client));
        TcpTestClient next(port.port());
        next.send(kDataRequest);
        EXPECT_THAT(next.receive(4 + 2 * 2), testing::Optional(testing::ElementsAre(0, 0, 0, 2,     // [0:4) count
                                                                                    0, 0, 0, 1)));  // [4:8) words
    }
    EXPECT_EQ(port.connections_timed_out(), 0u);
}

TEST_P(StuckDataPortClient, IsClosedAfterTheIdleTimeOut) {
    const StuckClientCase &c = GetParam();
    emu::DataPort port({.idle_timeout = 100ms});
    port.set_data_words(c.data_words);
    TcpTestClient stuck(port.port());
    keep_port_waiting(stuck, c);

    ASSERT_TRUE(port.wait_for_timed_out(1, kPatience));
    EXPECT_TRUE(stuck.closed_by_port());
    EXPECT_EQ(port.connections_timed_out(), 1u);
    EXPECT_EQ(port.requests().size(), c.request_bytes_sent == kDataRequest.size() ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    DataPort, StuckDataPortClient,
    testing::Values(StuckClientCase{.name = "IdleBeforeARequest", .request_bytes_sent = 0, .data_words = 2},
                    StuckClientCase{.name = "HalfARequest", .request_bytes_sent = 3, .data_words = 2},
                    // 128 MiB: far more than the socket buffers hold.
                    StuckClientCase{.name = "NotReadingItsAnswer", .request_bytes_sent = 8, .data_words = 64u << 20}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(DataPortConnections, AClientBeyondTheLimitIsClosedAtOnce) {
    emu::DataPort port({.idle_timeout = 1h, .max_connections = 1});
    TcpTestClient holder(port.port());
    holder.send(std::span<const uint8_t>(kDataRequest).first(2));

    TcpTestClient refused(port.port());
    EXPECT_TRUE(refused.closed_by_port());
    EXPECT_EQ(port.connections_refused(), 1u);
    EXPECT_EQ(port.connections_accepted(), 1u);
}

}  // namespace
