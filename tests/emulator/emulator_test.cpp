// The emulator as a UDP server, spoken to with plain sockets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "emulator.h"
#include "support/udp_test_client.h"

namespace {

using test_support::read_request;
using test_support::UdpTestClient;
using test_support::write_request;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using namespace std::chrono_literals;

// Runs a real emulator on a loopback UDP port and checks it from outside, through a test client,
// and from inside, through its counters, log, hook and register access. Tests built on the fixture
// run once with blocking receives and once with busy polling, and expect the same results from
// both. Faults are scripted or drawn at random before the requests they apply to are sent. Where
// no reply can mark progress, a test waits on the counters, because the emulator serves requests
// concurrently with the test.
constexpr auto kPatience = 10s;  // what a wait may take on a slow, sanitised machine before it counts as lost

// Each test gets its own emulator and client, so counters start at zero and no script or register
// content carries over. The emulator is declared first because the client needs its port when it
// is constructed; destruction runs the other way round.
class EmulatorTest : public ::testing::TestWithParam<bool> {
protected:
    // Static because it supplies the initialiser of a member, while the fixture object is still
    // being built.
    static emu::Options options_for(bool busy_poll) {
        emu::Options options;
        options.busy_poll = busy_poll;
        return options;
    }

    emu::Emulator emulator_{options_for(GetParam())};
    UdpTestClient client_{emulator_.port()};
};

// The generator turns the bool into a readable suffix, so a failing test name tells which receive
// mode broke.
INSTANTIATE_TEST_SUITE_P(Serving, EmulatorTest, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "BusyPoll" : "Blocking"; });

TEST_P(EmulatorTest, ListensOnARealLoopbackPort) {
    EXPECT_NE(emulator_.port(), 0);
    EXPECT_EQ(emulator_.bind_address(), "127.0.0.1");
    // Both emulators run at once with default options, so each must get a port of its own instead
    // of a fixed one.
    emu::Emulator second;
    EXPECT_NE(second.port(), emulator_.port());
}

TEST_P(EmulatorTest, ReadIsAnsweredWithHeaderAndRegisterContents) {
    const std::vector<uint8_t> contents = {0xDE, 0xAD, 0xBE, 0xEF};
    emulator_.load(0x123, contents);
    client_.send(read_request(/*id=*/9, /*length=*/4, /*address=*/0x123));
    EXPECT_THAT(client_.receive(), ::testing::Optional(ElementsAre(0xFF,                       // [0] type
                                                                   0xC0,                       // [1] command
                                                                   0x09,                       // [2] id echoed
                                                                   0x04,                       // [3] length
                                                                   0x00, 0x00, 0x01, 0x23,     // [4:8) address
                                                                   0xDE, 0xAD, 0xBE, 0xEF)));  // [8:12) data
    // Read right after the reply with no further wait, so the counts must already be up to date
    // when the client can see the reply.
    const emu::Counters counters = emulator_.counters();
    EXPECT_EQ(counters.reads_served, 1u);
    EXPECT_EQ(counters.replies_sent, 1u);
}

TEST_P(EmulatorTest, WriteIsStoredAndAnsweredWithTheHeader) {
    const std::vector<uint8_t> data = {1, 2, 3, 4};
    client_.send(write_request(/*id=*/3, /*address=*/0x10, data));
    EXPECT_THAT(client_.receive(), ::testing::Optional(ElementsAre(0xFF, 0x80, 0x03, 0x04, 0x00, 0x00, 0x00, 0x10)));
    // The reply has arrived by now, so the data must have been stored before the reply was sent.
    EXPECT_THAT(emulator_.peek(0x10, 4), ElementsAreArray(data));
    EXPECT_EQ(emulator_.counters().writes_served, 1u);
}

TEST_P(EmulatorTest, ReadPastTheEndWrapsToRegisterZero) {
    emulator_.load(0, std::vector<uint8_t>{0x10, 0x11});
    // Fills the last two registers of the default space of 65536. The read of 4 bytes from 0xFFFE
    // then takes 0xFFFE and 0xFFFF, followed by 0 and 1.
    emulator_.load(0xFFFE, std::vector<uint8_t>{0xFE, 0xFF});
    client_.send(read_request(1, 4, 0xFFFE));
    const auto reply = client_.receive();
    ASSERT_TRUE(reply);
    EXPECT_THAT(std::vector<uint8_t>(reply->begin() + 8, reply->end()), ElementsAre(0xFE, 0xFF, 0x10, 0x11));
}

TEST_P(EmulatorTest, DatagramsThatAreNotRequestsAreIgnored) {
    const std::vector<std::vector<uint8_t>> junk = {
        {},
        {0xFF, 0xC0, 0x01},                                            // 3 bytes
        {0xFF, 0x80, 0x01, 0x04, 0x00, 0x00, 0x00, 0x10, 0x01, 0x02},  // write: 2 of 4 data bytes
        {0xFF, 0x33, 0x01, 0x04, 0x00, 0x00, 0x00, 0x10},              // unknown command
        std::vector<uint8_t>(3000, 0xC0),                              // larger than the receive buffer
    };
    for (const auto &datagram : junk) client_.send(datagram);
    // A valid request with an id that no junk datagram carries. Its reply shows that the junk
    // before it has been dealt with, without sleeping for a guessed time.
    client_.send(read_request(/*id=*/77, 0, 0));

    // Datagrams are served in order, so a reply to any junk would come first.
    const auto reply = client_.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)[2], 77);
    EXPECT_TRUE(client_.nothing_waiting());
    const emu::Counters counters = emulator_.counters();
    // Ignored datagrams count as received too: 5 junk and 1 valid make 6 received, 5 ignored and 1
    // served.
    EXPECT_EQ(counters.datagrams_received, junk.size() + 1);
    EXPECT_EQ(counters.datagrams_ignored, junk.size());
    EXPECT_EQ(counters.requests_served(), 1u);
    EXPECT_THAT(emulator_.peek(0x10, 2), ElementsAre(0, 0));  // the short write stored nothing
}

// A read of 4 bytes at 0x40 whose registers hold 0xA0.., while the bytes
// beyond (0x44..) hold 0xB0.., so a reply that claims more shows what it carries.
struct FaultCase {
    const char *description;
    emu::Fault fault;
    // An empty list means that no datagram is sent at all, while a list holding one empty vector
    // means that one datagram of 0 bytes arrives. The drop and "truncate to 0" rows differ in just
    // this.
    std::vector<std::vector<uint8_t>> replies;  // datagrams expected, in order
};

const std::vector<uint8_t> kHeader4 = {0xFF, 0xC0, 0x01, 0x04, 0x00, 0x00, 0x00, 0x40};
// The faithful answer to the request that the test sends for each row, with id 1, length 4 and
// address 0x40. Those values must stay in step with the request.
const std::vector<uint8_t> kFullReply = {0xFF, 0xC0, 0x01, 0x04, 0x00, 0x00, 0x00, 0x40,  // [0:8) header
                                         0xA0, 0xA1, 0xA2, 0xA3};                         // [8:12) data

// Builds the table in a function because the replies with a false length are assembled in steps
// first.
std::vector<FaultCase> fault_cases() {
    std::vector<uint8_t> claimed_255 = {0xFF, 0xC0, 0x01, 0xFF, 0x00, 0x00, 0x00, 0x40};  // [3] length 255
    claimed_255.insert(claimed_255.end(), {0xA0, 0xA1, 0xA2, 0xA3});
    // Brings the reply to 263 bytes: 8 of header, the 4 asked for, and 251 of 0xB0 from the
    // registers beyond.
    claimed_255.resize(8 + 255, 0xB0);  // registers 0x44.. as loaded below
    std::vector<uint8_t> asked_255 = {0xFF, 0xC0, 0x01, 0xFF, 0x00, 0x00, 0x00, 0x40,  // [3] length 255
                                      0xA0, 0xA1, 0xA2, 0xA3};                         // only the 4 asked
    // The rows also feed the counter totals checked at the end of the test, so adding or removing
    // one means changing those numbers.
    return {
        {"faithful", emu::Fault::faithful(), {kFullReply}},
        {"drop", emu::Fault::drop(), {}},
        {"duplicate", emu::Fault::duplicate(), {kFullReply, kFullReply}},
        {"truncate to 0", emu::Fault::truncate(0), {{}}},
        {"truncate to 5", emu::Fault::truncate(5), {{0xFF, 0xC0, 0x01, 0x04, 0x00}}},
        {"truncate to 10", emu::Fault::truncate(10), {{kFullReply.begin(), kFullReply.begin() + 10}}},
        {"truncate beyond the reply", emu::Fault::truncate(100), {kFullReply}},
        {"oversize, asked bytes", emu::Fault::oversize_length(255, emu::OversizeBody::asked_bytes), {asked_255}},
        {"oversize, claimed bytes", emu::Fault::oversize_length(255, emu::OversizeBody::claimed_bytes), {claimed_255}},
        {"replace", emu::Fault::replace_with({1, 2, 3}), {{1, 2, 3}}},
    };
}

TEST_P(EmulatorTest, ScriptedFaultShapesTheReplyOfTheNextRequestOnly) {
    emulator_.load(0x40, std::vector<uint8_t>{0xA0, 0xA1, 0xA2, 0xA3});
    // The reply claiming 255 bytes reads registers 0x40 to 0x13E. These 300 bytes reach 0x16F, so
    // that everything past the first four is known.
    emulator_.load(0x44, std::vector<uint8_t>(300, 0xB0));
    for (const FaultCase &c : fault_cases()) {
        SCOPED_TRACE(c.description);
        // Scripted before sending, so that the request with id 1 uses it up and the marker with id
        // 2 finds the script empty. Receiving the marker then ends the row before the next fault
        // is queued.
        emulator_.script(c.fault);
        client_.send(read_request(1, 4, 0x40));
        client_.send(read_request(/*id=*/2, 0, 0));  // answered faithfully: marks the end of the first's replies
        // For the drop row this loop does not run, and the marker has to be the very first
        // datagram received. A surplus reply in any row would turn up in the marker's place.
        for (const auto &expected : c.replies) EXPECT_THAT(client_.receive(), ::testing::Optional(expected));
        const auto marker = client_.receive();
        ASSERT_TRUE(marker);
        EXPECT_THAT(*marker, ElementsAre(0xFF, 0xC0, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00));
    }
    const emu::Counters counters = emulator_.counters();
    EXPECT_EQ(counters.dropped, 1u);
    EXPECT_EQ(counters.duplicated, 1u);
    // Counts all four truncate rows, including the one to 100 bytes that leaves the 12-byte reply
    // whole.
    EXPECT_EQ(counters.truncated, 4u);
    EXPECT_EQ(counters.oversized, 2u);
    EXPECT_EQ(counters.replaced, 1u);
    // 1 dropped, 1 duplicated, 4 truncated, 2 oversized and 1 replaced make 9; the faithful row
    // adds nothing.
    EXPECT_EQ(counters.faults_injected(), 9u);
}

TEST_P(EmulatorTest, FaultsOnAWriteStillStoreTheData) {
    emulator_.script(emu::Fault::drop());
    client_.send(write_request(1, 0x20, std::vector<uint8_t>{7, 8}));
    // The dropped reply leaves nothing to wait for, so a second request reads the data back. As
    // requests are served in order, the write has been handled by then.
    client_.send(read_request(2, 2, 0x20));
    const auto reply = client_.receive();
    ASSERT_TRUE(reply);
    EXPECT_THAT(*reply, ElementsAre(0xFF, 0xC0, 0x02, 0x02, 0x00, 0x00, 0x00, 0x20, 7, 8));
}

TEST_P(EmulatorTest, DelayedReplyWaitsWhileOtherRequestsAreServed) {
    emulator_.script(emu::Fault::delay_by(1h));  // still waiting when the emulator stops
    client_.send(read_request(/*id=*/1, 0, 0));
    client_.send(read_request(/*id=*/2, 0, 0));
    const auto reply = client_.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)[2], 2);
    EXPECT_EQ(emulator_.counters().delayed, 1u);
    EXPECT_EQ(emulator_.counters().replies_sent, 1u);
}

TEST_P(EmulatorTest, DelayedReplyArrivesAfterItsDelay) {
    constexpr auto kDelay = 50ms;
    // Both faults are queued in one call and used up one per request, so that both replies are
    // delayed.
    emulator_.script({emu::Fault::delay_by(kDelay), emu::Fault::delay_by(kDelay)});
    // Taken before the first send, so the measured time includes the whole delay and a slow
    // machine can only lengthen it. There is no upper limit to check, as that would depend on
    // load.
    const auto start = std::chrono::steady_clock::now();
    client_.send(read_request(/*id=*/1, 0, 0));
    client_.send(read_request(/*id=*/2, 0, 0));
    const auto first = client_.receive();
    const auto second = client_.receive();
    EXPECT_GE(std::chrono::steady_clock::now() - start, kDelay);
    ASSERT_TRUE(first && second);
    EXPECT_EQ((*first)[2], 1);  // replies due together leave in request order
    EXPECT_EQ((*second)[2], 2);
}

TEST_P(EmulatorTest, RandomFaultsFollowTheSeed) {
    emu::RandomFaults rates;
    rates.seed = 5;
    // The two rates add up to 1, so each request is either dropped or duplicated and none gets a
    // single plain reply.
    rates.drop_rate = 0.5;
    rates.duplicate_rate = 0.5;
    emulator_.set_random_faults(rates);
    constexpr int kRequests = 40;
    for (int i = 0; i < kRequests; ++i) client_.send(read_request(1, 0, 0));
    // Waits on requests served, not on replies, because the number of replies depends on how many
    // are dropped.
    ASSERT_TRUE(
        emulator_.wait_until([](const emu::Counters &c) { return c.requests_served() == kRequests; }, kPatience));

    // A second schedule with the same seed and rates must draw the same sequence, which gives the
    // expected totals without fixing them in the test. It has to be asked once per request, in
    // step with the emulator.
    emu::FaultSchedule same_seed(rates);
    int drops = 0, duplicates = 0;
    for (int i = 0; i < kRequests; ++i) {
        // 8 is the size of a reply with a header and no data, which is what these reads of 0 bytes
        // produce.
        const auto kind = same_seed.next(8).kind;
        drops += kind == emu::Fault::Kind::drop;
        duplicates += kind == emu::Fault::Kind::duplicate;
    }
    const emu::Counters counters = emulator_.counters();
    EXPECT_EQ(counters.dropped, static_cast<uint64_t>(drops));
    EXPECT_EQ(counters.duplicated, static_cast<uint64_t>(duplicates));
    // Dropped requests send nothing and the others send two datagrams each, so 18 duplicates, for
    // example, would mean 36 replies.
    EXPECT_EQ(counters.replies_sent, static_cast<uint64_t>(2 * duplicates));
}

TEST_P(EmulatorTest, WaitUntilGivesUpAfterItsTimeOut) {
    // Nothing has been sent, so the condition cannot become true and the wait has to end by its
    // own time limit.
    EXPECT_FALSE(emulator_.wait_until([](const emu::Counters &c) { return c.datagrams_received > 0; }, 20ms));
}

TEST(EmulatorLog, KeepsTheLatestDatagramsUpToItsCapacity) {
    emu::Options options;
    options.request_log_capacity = 3;
    emu::Emulator emulator(options);
    UdpTestClient client(emulator.port());
    for (uint8_t id = 1; id <= 4; ++id) client.send(read_request(id, 0, 0));
    client.send(std::vector<uint8_t>(1000, 0xEE));
    // The client does not read its replies here, so the counter is what tells that all five
    // datagrams are in the log.
    ASSERT_TRUE(emulator.wait_until([](const emu::Counters &c) { return c.datagrams_received == 5; }, kPatience));

    const auto log = emulator.request_log();
    // Five datagrams went into a log of three, so ids 1 and 2 have been pushed out and the oldest
    // entry left is id 3.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_THAT(log[0].bytes, ElementsAreArray(read_request(3, 0, 0)));
    EXPECT_THAT(log[1].bytes, ElementsAreArray(read_request(4, 0, 0)));
    // The entry keeps the size the datagram had on the wire, while its stored bytes are cut to the
    // largest packet.
    EXPECT_EQ(log[2].datagram_bytes, 1000u);
    EXPECT_EQ(log[2].bytes.size(), emu::kMaxPacketBytes);

    emulator.clear_request_log();
    EXPECT_TRUE(emulator.request_log().empty());
}

TEST(EmulatorHook, SeesEveryDatagramWithItsFault) {
    // The hook runs while the test thread goes on, hence the lock. The mutex and the vector are
    // declared before the emulator so that they outlive it, since the hook holds references to
    // both.
    std::mutex mutex;
    std::vector<emu::RequestEvent> events;
    emu::Options options;
    options.on_request = [&](const emu::RequestEvent &event) {
        std::lock_guard lock(mutex);
        events.push_back(event);
    };
    emu::Emulator emulator(options);
    UdpTestClient client(emulator.port());
    emulator.script(emu::Fault::drop());
    client.send(write_request(4, 0x1234, std::vector<uint8_t>{1, 2}));
    client.send(std::vector<uint8_t>{1, 2, 3});
    ASSERT_TRUE(emulator.wait_until([](const emu::Counters &c) { return c.datagrams_received == 2; }, kPatience));
    emulator.stop();  // the hook runs after the counters move; after stop it has run for both

    // Read without the lock, which is fine only because stop() has returned and the hook is no
    // longer called.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(events[0].is_request);
    EXPECT_EQ(events[0].kind, emu::RequestKind::write);
    EXPECT_EQ(events[0].id, 4);
    EXPECT_EQ(events[0].length, 2);
    EXPECT_EQ(events[0].address, 0x1234u);
    EXPECT_EQ(events[0].fault, emu::Fault::Kind::drop);
    // A datagram that is not a request reaches the hook as well, flagged as such and with its
    // size.
    EXPECT_FALSE(events[1].is_request);
    EXPECT_EQ(events[1].datagram_bytes, 3u);
}

TEST(EmulatorLifecycle, StopIsIdempotentAndSilencesTheServer) {
    // Held by pointer so that the test can destroy it at a chosen point, after stop() has been
    // called twice.
    auto emulator = std::make_unique<emu::Emulator>();
    UdpTestClient client(emulator->port());
    emulator->script(emu::Fault::delay_by(1h));
    client.send(read_request(1, 0, 0));
    // Makes sure the reply is already waiting when stop() is called; otherwise the request might
    // not have been read yet and the test would prove nothing about discarding.
    ASSERT_TRUE(emulator->wait_until([](const emu::Counters &c) { return c.delayed == 1; }, kPatience));
    emulator->stop();
    emulator->stop();
    EXPECT_EQ(emulator->counters().replies_sent, 0u);  // the delayed reply was discarded
    emulator.reset();                                  // destructor after stop
}

TEST(EmulatorLifecycle, RefusesBadOptions) {
    struct Case {
        const char *description;
        emu::Options options;
    };
    // Each case starts from default options and then spoils one field, so the exception can be put
    // down to that field.
    std::vector<Case> cases(3);
    cases[0] = {"address that is not IPv4", {}};
    cases[0].options.bind_address = "localhost";
    cases[1] = {"empty register space", {}};
    cases[1].options.register_bytes = 0;
    cases[2] = {"fault rate above 1", {}};
    cases[2].options.random_faults.drop_rate = 2;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.description);
        EXPECT_THROW(emu::Emulator{c.options}, std::invalid_argument);
    }
}

TEST(EmulatorLifecycle, PortInUseIsASystemError) {
    // Has to stay alive to the end of the test, because it is what keeps the port occupied.
    emu::Emulator first;
    emu::Options options;
    options.port = first.port();
    // The braces matter: with parentheses the statement would declare a new variable named options
    // instead of building an emulator from the existing one. The options themselves are valid, so
    // the failure comes from the system and not as std::invalid_argument.
    EXPECT_THROW(emu::Emulator{options}, std::system_error);
}

}  // namespace
