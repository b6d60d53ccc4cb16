// The group's logic on a scripted socket layer: what goes on the wire and in
// which order, blocks above 255 bytes, each transfer's own result and errno,
// replies of any size, the time handed to the layer, the transfers it refuses
// and what adding a module does when the layer says no.
//
// FakeGroup stands in for sock_group behind the gMock object: it keeps the
// exchanges in flight as the real layer does (one per peer, replies cut to
// reply_len, abandon ends the rest with -2), answers as a module would unless
// a test scripts otherwise, and records every request and every completion.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "riltobcp.h"
#include "riltobcp_group.h"
#include "riltobcp_protocol.h"
#include "sock_mock.h"

namespace {

using ::testing::_;
using ::testing::ElementsAre;
using ::testing::Invoke;
using ::testing::NiceMock;
using ::testing::Return;
using ::testing::StrEq;

// The fixture adds four connections, which take indices 0 to 3. Index kModules is therefore the
// first free one, and tests use it both as a module that does not exist and as the index the next
// added module should get.
constexpr int kModules = 4;
constexpr int kCapacity = kModules + 1;  // room for one more
// Also the longest the fake sleeps in one receive, whatever time-out it is handed.
constexpr float kGroupTimeout = 2.0f;
// Short enough that a test waiting out a silent module stays quick.
constexpr float kShortTimeout = 0.05f;

// The eight header bytes, with the address most significant byte first: 0x10FF ends as 00 00 10
// FF. Tests use it both for the requests they expect and for the start of scripted replies, since
// a module echoes the header.
Bytes header(uint8_t command, uint8_t length, uint32_t address) {
    return {RILTOBCP_TYPE,
            command,
            RILTOBCP_ID,
            length,
            static_cast<uint8_t>(address >> 24),
            static_cast<uint8_t>(address >> 16),
            static_cast<uint8_t>(address >> 8),
            static_cast<uint8_t>(address)};
}

// What a module's register at `address` holds: differs per module and per
// address, so a block copied to the wrong place or from the wrong module shows.
uint8_t register_value(int peer, uint32_t address) { return static_cast<uint8_t>(address * 7 + peer * 31 + 1); }

// The length goes into one header byte, so it must stay within 0 to 255. With 300 the header would
// say 44 while 300 data bytes follow it.
Bytes write_request(uint32_t address, const uint8_t *data, int length) {
    Bytes request = header(RILTOBCP_COMMAND_WRITE, static_cast<uint8_t>(length), address);
    request.insert(request.end(), data, data + length);
    return request;
}

// How one exchange ends: a datagram from the module (the layer cuts it to
// reply_len) or a failure with its errno.
struct Outcome {
    // Scripted for a reply, a negative result marks a failure; with any other value complete()
    // ignores result and error and works from the datagram. Scripted for a send, result and error
    // are copied as they stand and the datagram is not looked at.
    int result = 0;
    int error = 0;
    Bytes datagram;

    // The zero result only says "not a failure". The size the group sees is worked out in
    // complete(), after the cut to reply_len.
    static Outcome reply(Bytes datagram) { return {0, 0, std::move(datagram)}; }
    // The result must be negative when used for a reply, or complete() would deliver the empty
    // datagram as an answer.
    static Outcome failure(int result, int error) { return {result, error, {}}; }
};

// One request handed to the layer. The bytes are a copy, so the record holds even if the sender
// reuses its buffer for the next block.
struct Sent {
    int peer;
    Bytes request;
    int reply_len;
};

// An exchange enters flight_ in send and leaves it in receive or abandon, which write its result
// first. The fake borrows the group's sock_exchange records and keeps pointers to them, so they
// and their buffers must stay in place for that time.
class FakeGroup {
public:
    // These are defaults, not expectations: a test's own EXPECT_CALL with an action takes over for
    // its calls, and one without an action still ends up here. The mock keeps this object's
    // address, so the fake must not be copied or moved and must outlive the calls.
    explicit FakeGroup(SockMock &mock) {
        ON_CALL(mock, group_open).WillByDefault(Invoke(this, &FakeGroup::open));
        ON_CALL(mock, group_add).WillByDefault(Invoke(this, &FakeGroup::add));
        ON_CALL(mock, group_send).WillByDefault(Invoke(this, &FakeGroup::send));
        ON_CALL(mock, group_receive).WillByDefault(Invoke(this, &FakeGroup::receive));
        ON_CALL(mock, group_abandon).WillByDefault(Invoke(this, &FakeGroup::abandon));
        ON_CALL(mock, group_in_flight).WillByDefault(Invoke(this, &FakeGroup::in_flight));
        ON_CALL(mock, group_close).WillByDefault(Invoke(this, &FakeGroup::close));
    }

    // ---- the script ----
    // The peers whose replies each receive hands out, in that order; once it
    // is used up, each receive hands out every reply that is in.
    std::deque<std::vector<int>> rounds;
    std::set<int> silent;  // never answer
    std::set<int> late;    // answer only a look that does not wait: after the deadline
    // (peer, its request number from 0) -> how that exchange ends, at send or at reply.
    std::map<std::pair<int, int>, Outcome> send_outcomes;
    // The request number counts per peer over the whole test and does not restart with a sweep.
    // {1, 1} is the second request to peer 1, even when it is the first one of a second run.
    std::map<std::pair<int, int>, Outcome> replies;
    // Counted over the whole test too. The counter starts at 0, so the default of -1 matches no
    // call.
    int failing_receive = -1;  // the receive call (from 0) that fails
    int receive_errno = 0;

    // ---- the record ----
    int capacity = 0;
    // Taken from group_open; send() then checks that no exchange asks for a longer reply.
    int max_reply = 0;
    // The position in this list is the peer index that add() returned, and exchanges name their
    // peer by it.
    std::vector<const sock_header *> peers;
    std::vector<std::string> log;  // "send <requests of one call>", "done <peer>", "abandon"
    // Holds requests whose send is scripted to fail as well, but not one turned away because its
    // peer was busy.
    std::vector<Sent> sent;
    // Both time-out lists are checked by the fixture's TearDown, so every test on the fixture
    // covers them without asking.
    std::vector<float> send_timeouts;
    std::vector<float> receive_timeouts;
    int abandon_calls = 0;
    int close_calls = 0;

    // A handle that is compared and not dereferenced: the address of a member cast to the layer's
    // type. The methods check that it comes back, which shows that the group passes on the handle
    // it got from group_open.
    sock_group *token() { return reinterpret_cast<sock_group *>(&token_); }

    // In the order they were sent, so the n-th entry is the peer's request number n.
    std::vector<Bytes> requests_to(int peer) const {
        std::vector<Bytes> out;
        for (const Sent &s : sent)
            if (s.peer == peer) out.push_back(s.request);
        return out;
    }
    std::vector<int> reply_lens_of(int peer) const {
        std::vector<int> out;
        for (const Sent &s : sent)
            if (s.peer == peer) out.push_back(s.reply_len);
        return out;
    }
    int in_flight_now() const { return static_cast<int>(flight_.size()); }

private:
    struct Flight {
        sock_exchange *exchange;
        int number;     // the peer's request number
        Bytes request;  // as it was sent: the record must stay in place until it ends
    };

    sock_group *open(int capacity_, int max_reply_) {
        capacity = capacity_;
        max_reply = max_reply_;
        return token();
    }

    // Hands out indices in order from 0. A full group fails with -1 and ENOSPC and leaves the list
    // as it was.
    int add(sock_group *group, const sock_header *conn) {
        EXPECT_EQ(group, token());
        if (static_cast<int>(peers.size()) == capacity) {
            errno = ENOSPC;
            return -1;
        }
        peers.push_back(conn);
        return static_cast<int>(peers.size()) - 1;
    }

    // Returns how many of these exchanges are now in flight, leaving out those that ended here.
    // With four exchanges of which one is scripted to fail, that is three. Errors of a single
    // exchange go into its own record and do not stop the loop.
    int send(sock_group *group, sock_exchange *const *exchanges, int count, float timeout) {
        EXPECT_EQ(group, token());
        send_timeouts.push_back(timeout);
        std::vector<std::string> described;
        int now_in_flight = 0;
        for (int i = 0; i < count; ++i) {
            sock_exchange *ex = exchanges[i];
            EXPECT_TRUE(ex->peer >= 0 && ex->peer < static_cast<int>(peers.size())) << "peer " << ex->peer;
            EXPECT_LE(ex->reply_len, max_reply);
            EXPECT_TRUE(ex->request_len >= RILTOBCP_HEADER_BYTES && ex->request_len <= RILTOBCP_MAX_PACKET_BYTES);
            const auto *bytes = static_cast<const uint8_t *>(ex->request);
            Bytes request(bytes, bytes + ex->request_len);
            const auto *reply = static_cast<const uint8_t *>(ex->reply);
            // A reply may be shorter than a header, and then the bytes behind it keep what the
            // buffer held before. The group must therefore clear the header part before each send,
            // or the last reply's fields would be decoded again.
            EXPECT_EQ(Bytes(reply, reply + std::min(ex->reply_len, RILTOBCP_HEADER_BYTES)),
                      Bytes(static_cast<std::size_t>(std::min(ex->reply_len, RILTOBCP_HEADER_BYTES)), 0))
                << "a reply buffer whose header is not zeroed";
            // Replies are matched to exchanges by peer alone, in the script as well as in
            // receive(), so two at once for one peer could not be told apart.
            const bool busy = std::any_of(flight_.begin(), flight_.end(),
                                          [&](const Flight &f) { return f.exchange->peer == ex->peer; });
            if (busy) {
                ADD_FAILURE() << "a second exchange in flight for peer " << ex->peer;
                ex->result = SOCK_ERROR;
                ex->error = EBUSY;
                continue;
            }
            // The map starts a new peer at 0. The number is used up even when the send is then
            // scripted to fail, so the keys of send_outcomes and replies count the same requests.
            const int number = requests_[ex->peer]++;
            sent.push_back({ex->peer, request, ex->reply_len});
            described.push_back(describe(ex->peer, request));
            const auto scripted = send_outcomes.find({ex->peer, number});
            if (scripted != send_outcomes.end()) {
                ex->result = scripted->second.result;
                ex->error = scripted->second.error;
                continue;
            }
            // The state of an exchange under way, which complete() or abandon() overwrites later.
            ex->result = 0;
            ex->error = EINPROGRESS;
            // Moved from only now, because the record and the log entry above needed the bytes.
            flight_.push_back({ex, number, std::move(request)});
            ++now_in_flight;
        }
        // Sorted as text, so a log entry does not depend on the order of the exchanges within one
        // call. A test that lists module 2 before module 0 still reads "send 0:... 2:...".
        std::sort(described.begin(), described.end());
        std::string entry = "send";
        for (const std::string &d : described) entry += " " + d;
        log.push_back(entry);
        return now_in_flight;
    }

    // Picks the replies that are in, completes them and drops them from flight_. The choice comes
    // from the next scripted round if one is left, otherwise from the silent and late sets. With
    // nothing to hand out it sleeps for the time-out and returns 0.
    int receive(sock_group *group, float timeout, sock_exchange **done, int room) {
        EXPECT_EQ(group, token());
        EXPECT_GE(room, 1);
        receive_timeouts.push_back(timeout);
        // Counts every call, failed ones included. The failure returns before a round is used or
        // an exchange is touched, so everything stays in flight until the group abandons it.
        if (receive_calls_++ == failing_receive) {
            errno = receive_errno;
            return SOCK_ERROR;
        }
        std::vector<std::size_t> ready;
        if (!rounds.empty()) {
            // The order within a round is kept: {0, 2} completes peer 0 first, and the log shows
            // "done 0" before "done 2".
            for (const int peer : rounds.front()) {
                const auto it = std::find_if(flight_.begin(), flight_.end(),
                                             [&](const Flight &f) { return f.exchange->peer == peer; });
                if (it == flight_.end()) {
                    ADD_FAILURE() << "the script answers peer " << peer << ", which has nothing in flight";
                    continue;
                }
                ready.push_back(static_cast<std::size_t>(it - flight_.begin()));
            }
            rounds.pop_front();
        } else {
            for (std::size_t i = 0; i < flight_.size(); ++i) {
                const int peer = flight_[i].exchange->peer;
                // A silent peer is passed over at any time-out. A late one is ready only when the
                // time-out is zero, which is the look the group takes after its deadline.
                if (silent.count(peer) == 0 && (late.count(peer) == 0 || timeout <= 0)) ready.push_back(i);
            }
        }
        // What does not fit stays in flight. A scripted round is already used up by then, so a
        // later round has to name that peer again.
        if (ready.size() > static_cast<std::size_t>(room)) ready.resize(static_cast<std::size_t>(room));
        if (ready.empty()) {
            // As the layer does: the time passes with nothing in. Bounded, so
            // that a time-out beyond the group's fails its check, not the run.
            const float wait = std::min(timeout, kGroupTimeout);
            if (wait > 0) std::this_thread::sleep_for(std::chrono::duration<float>(wait));
            return 0;
        }
        int n = 0;
        // The entries of ready are positions in flight_, so flight_ must not change before this
        // loop is over.
        for (const std::size_t i : ready) {
            complete(flight_[i]);
            done[n++] = flight_[i].exchange;
            log.push_back("done " + std::to_string(flight_[i].exchange->peer));
        }
        // Built anew instead of erasing in place, since each erase would shift the later positions
        // that ready still refers to. The remaining exchanges keep their order.
        std::vector<Flight> left;
        for (std::size_t i = 0; i < flight_.size(); ++i)
            if (std::find(ready.begin(), ready.end(), i) == ready.end()) left.push_back(std::move(flight_[i]));
        flight_ = std::move(left);
        return n;
    }

    // Ends whatever is still in flight as a time-out and returns how many that were. With nothing
    // in flight it returns 0, but the call is still counted and logged.
    int abandon(sock_group *group) {
        EXPECT_EQ(group, token());
        ++abandon_calls;
        log.push_back("abandon");
        for (Flight &f : flight_) {
            f.exchange->result = SOCK_TIMEOUT;
            f.exchange->error = ETIMEDOUT;
        }
        const int ended = static_cast<int>(flight_.size());
        flight_.clear();
        return ended;
    }

    int in_flight(const sock_group *group) {
        EXPECT_EQ(group, token());
        return static_cast<int>(flight_.size());
    }

    void close(sock_group *group) {
        EXPECT_EQ(group, token());
        ++close_calls;
    }

    // Ends one exchange as the script says, or with module_reply() if the script has no entry for
    // it. The request is first compared with the copy made at send, which catches a group that
    // builds the next block in a buffer still in use.
    void complete(const Flight &f) {
        sock_exchange *ex = f.exchange;
        const auto *bytes = static_cast<const uint8_t *>(ex->request);
        EXPECT_EQ(Bytes(bytes, bytes + ex->request_len), f.request) << "a request changed while in flight";
        const auto scripted = replies.find({ex->peer, f.number});
        const Outcome outcome = scripted != replies.end() ? scripted->second : module_reply(ex->peer, f.request);
        if (outcome.result < 0) {
            ex->result = outcome.result;
            ex->error = outcome.error;
            return;
        }
        // Cuts as a datagram read into a smaller buffer would. A 308-byte datagram for a 4-byte
        // read, whose reply_len is 12, gives 12 bytes and a result of 12.
        const int size = std::min(static_cast<int>(outcome.datagram.size()), ex->reply_len);
        // An empty vector may give a null pointer, which memcpy must not get even for zero bytes.
        if (size > 0) std::memcpy(ex->reply, outcome.datagram.data(), static_cast<std::size_t>(size));
        ex->result = size;
        ex->error = 0;
    }

    // A module's answer: its header echoed, and for a read the registers asked for.
    static Outcome module_reply(int peer, const Bytes &request) {
        // Needs a request of at least a header, which send() has checked. A write is answered with
        // these 8 bytes alone, a read of n bytes with 8 + n.
        Bytes reply(request.begin(), request.begin() + RILTOBCP_HEADER_BYTES);
        if (request[1] == RILTOBCP_COMMAND_READ) {
            // Puts the address together again from its most significant byte down. The casts come
            // before the shifts because a byte would otherwise be promoted to a signed int, which
            // 24 places can overflow.
            const uint32_t address = static_cast<uint32_t>(request[4]) << 24 | static_cast<uint32_t>(request[5]) << 16 |
                                     static_cast<uint32_t>(request[6]) << 8 | request[7];
            for (uint32_t i = 0; i < request[3]; ++i) reply.push_back(register_value(peer, address + i));
        }
        return Outcome::reply(std::move(reply));
    }

    // Peer, direction, length and address in one word, such as "0:R255@000010FF": a read of 255
    // bytes at 0x10FF from peer 0.
    static std::string describe(int peer, const Bytes &request) {
        char text[48];
        std::snprintf(text, sizeof text, "%d:%s%u@%02X%02X%02X%02X", peer,
                      request[1] == RILTOBCP_COMMAND_READ ? "R" : "W", request[3], request[4], request[5], request[6],
                      request[7]);
        return text;
    }

    int token_ = 0;
    std::vector<Flight> flight_;
    // The next request number of each peer. Nothing resets it, so numbers go on from one sweep to
    // the next.
    std::map<int, int> requests_;
    int receive_calls_ = 0;
};

// A group with room for five modules and four connections added, on a layer that answers as
// modules would. Tests script the fake, run transfers and then read its record.
class GroupLogic : public testing::Test {
protected:
    GroupLogic() {
        group = riltobcp_group_create(kCapacity, kGroupTimeout);
        for (int m = 0; m < kModules; ++m) {
            riltobcp_open(&conns[m], address, 4660 + m, RILTOBCP_MAX_DATA_BYTES);
            riltobcp_group_add(group, &conns[m]);
        }
    }
    // The group goes first, because it still refers to the caller's connections. Both steps run
    // before the members are destroyed, so they can still call the mock.
    ~GroupLogic() override {
        riltobcp_group_destroy(group);
        for (riltobcp_header &conn : conns) riltobcp_close(&conn);
    }

    // Whatever a test does, the layer is never handed more time than the
    // sweep has, nor a negative time.
    void TearDown() override {
        for (const float t : fake.send_timeouts) EXPECT_TRUE(t >= 0 && t <= timeout) << "send given " << t << " s";
        for (const float t : fake.receive_timeouts)
            EXPECT_TRUE(t >= 0 && t <= timeout) << "receive given " << t << " s";
    }

    // Changes the limit that TearDown checks along with the group's own. Call it before the first
    // run: times handed out under a longer time-out would be measured against the shorter one.
    void set_timeout(float seconds) {
        timeout = seconds;
        riltobcp_group_set_timeout(group, seconds);
    }

    NiceMock<SockMock> mock;
    // Declared after the mock, which it needs to be built.
    FakeGroup fake{mock};
    float timeout = kGroupTimeout;
    char address[sizeof "127.0.0.1"] = "127.0.0.1";
    // The layer's list points into these records, so they must stay where they are until the group
    // is destroyed.
    riltobcp_header conns[kModules]{};
    riltobcp_group *group = nullptr;
};

// Traces two transfers of several blocks through one run. The write of 300 is 255 bytes at 0x20
// and 45 at 0x11F; the read of 600 starts at 0x1000, 0x10FF and 0x11FE.
TEST_F(GroupLogic, FirstRequestsLeaveTogetherAndEachNextBlockOnlyAfterItsReply) {
    std::vector<uint8_t> read_data(600, 0xEE);
    std::vector<uint8_t> write_data(300);
    // The second block starts at byte 255, which is 0xA3, while the first starts with 0x5C. A
    // block sent from the wrong offset would show.
    for (std::size_t i = 0; i < write_data.size(); ++i) write_data[i] = static_cast<uint8_t>(i ^ 0x5C);
    // Both first replies come together, then the write's last, then the read's.
    fake.rounds = {{0, 2}, {2}, {0}, {0}};
    riltobcp_transfer transfers[] = {
        {2, RILTOBCP_COMMAND_WRITE, 0x20, write_data.data(), 300, -99, -99},
        {0, RILTOBCP_COMMAND_READ, 0x1000, read_data.data(), 600, -99, -99},
    };
    EXPECT_EQ(riltobcp_group_run(group, transfers, 2), 2);

    EXPECT_EQ(fake.capacity, kCapacity);
    EXPECT_EQ(fake.max_reply, RILTOBCP_MAX_PACKET_BYTES);
    EXPECT_THAT(fake.peers, ElementsAre(&conns[0].sock_udp_header, &conns[1].sock_udp_header, &conns[2].sock_udp_header,
                                        &conns[3].sock_udp_header));
    // Both completions of the first round are dealt with before anything is sent, so the two next
    // blocks leave in one call. In the later rounds the write is finished first and the read goes
    // on alone.
    EXPECT_THAT(fake.log, ElementsAre("send 0:R255@00001000 2:W255@00000020", "done 0", "done 2",
                                      "send 0:R255@000010FF 2:W45@0000011F", "done 2", "done 0", "send 0:R90@000011FE",
                                      "done 0"));
    // A read of 600 is blocks of 255, 255 and 90 at consecutive addresses.
    EXPECT_THAT(fake.requests_to(0),
                ElementsAre(header(RILTOBCP_COMMAND_READ, 255, 0x1000), header(RILTOBCP_COMMAND_READ, 255, 0x10FF),
                            header(RILTOBCP_COMMAND_READ, 90, 0x11FE)));
    // Header plus the data asked for: 8 + 255 twice, then 8 + 90. A write expects the bare header
    // back.
    EXPECT_THAT(fake.reply_lens_of(0), ElementsAre(263, 263, 98));
    EXPECT_THAT(fake.requests_to(2), ElementsAre(write_request(0x20, write_data.data(), 255),
                                                 write_request(0x11F, write_data.data() + 255, 45)));
    EXPECT_THAT(fake.reply_lens_of(2), ElementsAre(8, 8));
    EXPECT_TRUE(fake.requests_to(1).empty());

    EXPECT_EQ(transfers[0].result, 16);  // two reply headers
    // The result counts the reply bytes, headers included: 600 of data and three headers of 8 make
    // 624.
    EXPECT_EQ(transfers[1].result, 263 + 263 + 98);
    EXPECT_EQ(transfers[0].error, 0);
    EXPECT_EQ(transfers[1].error, 0);
    std::vector<uint8_t> expected(600);
    for (uint32_t i = 0; i < 600; ++i) expected[i] = register_value(0, 0x1000 + i);
    EXPECT_EQ(read_data, expected);
    // The latest reply stands in each connection's header, as after a single call.
    EXPECT_EQ(conns[0].recv_header.address, 0x11FEu);
    EXPECT_EQ(conns[0].recv_header.length, 90);
    EXPECT_EQ(conns[2].recv_header.command, RILTOBCP_COMMAND_WRITE);
    EXPECT_EQ(conns[2].recv_header.address, 0x11Fu);
    EXPECT_EQ(fake.in_flight_now(), 0);
}

// Four ways to end in one sweep: module 0 fails at send, 1 at its reply, 2 stays silent and 3
// answers. The return value of 1 counts the transfers that did not fail.
TEST_F(GroupLogic, EachTransferKeepsItsOwnResultAndErrno) {
    set_timeout(kShortTimeout);
    uint8_t buffers[kModules][4] = {};
    fake.send_outcomes[{0, 0}] = Outcome::failure(SOCK_ERROR, EMSGSIZE);
    fake.replies[{1, 0}] = Outcome::failure(SOCK_ERROR, ECONNREFUSED);
    fake.silent = {2};
    riltobcp_transfer transfers[kModules];
    for (int m = 0; m < kModules; ++m) transfers[m] = {m, RILTOBCP_COMMAND_READ, 0x10, buffers[m], 4, -99, -99};
    EXPECT_EQ(riltobcp_group_run(group, transfers, kModules), 1);
    EXPECT_EQ(transfers[0].result, SOCK_ERROR);
    EXPECT_EQ(transfers[0].error, EMSGSIZE);
    EXPECT_EQ(transfers[1].result, SOCK_ERROR);
    EXPECT_EQ(transfers[1].error, ECONNREFUSED);
    EXPECT_EQ(transfers[2].result, SOCK_TIMEOUT);  // abandoned
    // The layer said ETIMEDOUT, but a transfer that timed out reports it by its result alone and
    // leaves its error at 0.
    EXPECT_EQ(transfers[2].error, 0);
    EXPECT_EQ(transfers[3].result, 12);
    EXPECT_EQ(transfers[3].error, 0);
    EXPECT_EQ(buffers[3][3], register_value(3, 0x13));
    EXPECT_THAT(buffers[2], testing::Each(0));  // nothing written where no reply came
    EXPECT_GE(fake.abandon_calls, 1);
    EXPECT_EQ(fake.in_flight_now(), 0);
}

// How a two-block transfer on module 0 ends when one of its exchanges fails.
struct EndingCase {
    // Becomes part of the test's name, so it may hold just letters, digits and underscores and
    // must be unique in the list.
    const char *name;
    uint8_t command;
    int block;  // which exchange the outcome is for
    bool at_send;
    Outcome outcome;
    // What the transfer should report. It differs from the outcome where the group translates: a
    // time-out loses its ETIMEDOUT, and a malformed write reply becomes SOCK_ERROR.
    int result;
    int error;
};

// GoogleTest finds this by argument lookup and prints the case's name where it would otherwise
// dump the raw bytes of the struct.
void PrintTo(const EndingCase &c, std::ostream *os) { *os << c.name; }

class GroupTransferEnds : public GroupLogic, public testing::WithParamInterface<EndingCase> {};

// A 300-byte transfer takes two exchanges, and the case says which one fails and whether at send
// or at reply. A 4-byte read on module 1 runs beside it and must come through, which is why the
// run returns 1.
TEST_P(GroupTransferEnds, WithTheFailureOfTheExchangeThatEndedIt) {
    const EndingCase &c = GetParam();
    (c.at_send ? fake.send_outcomes : fake.replies)[{0, c.block}] = c.outcome;
    std::vector<uint8_t> buffer(300, 0xEE);
    std::vector<uint8_t> other(4, 0xEE);
    riltobcp_transfer transfers[] = {{0, c.command, 0x40, buffer.data(), 300, -99, -99},
                                     {1, RILTOBCP_COMMAND_READ, 0x40, other.data(), 4, -99, -99}};
    EXPECT_EQ(riltobcp_group_run(group, transfers, 2), 1);
    EXPECT_EQ(transfers[0].result, c.result);
    EXPECT_EQ(transfers[0].error, c.error);
    // Nothing more leaves for it, and its neighbour is not disturbed.
    EXPECT_EQ(fake.requests_to(0).size(), static_cast<std::size_t>(c.block + 1));
    EXPECT_EQ(transfers[1].result, 12);
    // When the second block fails, the data of the first has already reached the caller. Byte 254
    // is the last one of it.
    if (c.command == RILTOBCP_COMMAND_READ && c.block == 1) {
        EXPECT_EQ(buffer[254], register_value(0, 0x40 + 254));
    }
    EXPECT_EQ(fake.in_flight_now(), 0);
}

// A write whose reply is shorter than a header, here 7 bytes or none, fails with EBADMSG. A read
// takes such a reply as a success with a small result, as the GroupReadReply cases show.
INSTANTIATE_TEST_SUITE_P(
    Cases, GroupTransferEnds,
    testing::Values(EndingCase{"send_fails", RILTOBCP_COMMAND_READ, 0, true, Outcome::failure(SOCK_ERROR, EMSGSIZE),
                               SOCK_ERROR, EMSGSIZE},
                    EndingCase{"sockets_stay_full", RILTOBCP_COMMAND_WRITE, 0, true,
                               Outcome::failure(SOCK_TIMEOUT, ETIMEDOUT), SOCK_TIMEOUT, 0},
                    EndingCase{"next_block_send_fails", RILTOBCP_COMMAND_READ, 1, true,
                               Outcome::failure(SOCK_ERROR, ENETUNREACH), SOCK_ERROR, ENETUNREACH},
                    EndingCase{"port_closed", RILTOBCP_COMMAND_READ, 0, false,
                               Outcome::failure(SOCK_ERROR, ECONNREFUSED), SOCK_ERROR, ECONNREFUSED},
                    EndingCase{"port_closed_on_next_block", RILTOBCP_COMMAND_WRITE, 1, false,
                               Outcome::failure(SOCK_ERROR, ECONNREFUSED), SOCK_ERROR, ECONNREFUSED},
                    EndingCase{"write_reply_short", RILTOBCP_COMMAND_WRITE, 0, false,
                               Outcome::reply({RILTOBCP_TYPE, RILTOBCP_COMMAND_WRITE, RILTOBCP_ID, 255, 0, 0, 0}),
                               SOCK_ERROR, EBADMSG},
                    EndingCase{"write_reply_empty_on_next_block", RILTOBCP_COMMAND_WRITE, 1, false, Outcome::reply({}),
                               SOCK_ERROR, EBADMSG}),
    [](const testing::TestParamInfo<EndingCase> &info) { return std::string(info.param.name); });

// Receive 0 uses the scripted round, after which module 0's second block goes out; receive 1 then
// fails. Modules 0 and 1 are in flight at that point and must report the receive's ENOMEM,
// although abandon() marks their exchanges as timed out.
TEST_F(GroupLogic, AFailedReceiveEndsEveryTransferInFlightWithItsErrno) {
    std::vector<uint8_t> long_read(300, 0xEE);
    uint8_t buffers[2][4] = {};
    // Module 0's first block and module 2 are in; then the wait fails.
    fake.rounds = {{0, 2}};
    fake.failing_receive = 1;
    fake.receive_errno = ENOMEM;
    riltobcp_transfer transfers[] = {{0, RILTOBCP_COMMAND_READ, 0, long_read.data(), 300, -99, -99},
                                     {1, RILTOBCP_COMMAND_READ, 0, buffers[0], 4, -99, -99},
                                     {2, RILTOBCP_COMMAND_READ, 0, buffers[1], 4, -99, -99}};
    EXPECT_EQ(riltobcp_group_run(group, transfers, 3), 1);
    EXPECT_EQ(transfers[0].result, SOCK_ERROR);  // not the first block's size
    EXPECT_EQ(transfers[0].error, ENOMEM);
    EXPECT_EQ(transfers[1].result, SOCK_ERROR);
    EXPECT_EQ(transfers[1].error, ENOMEM);
    EXPECT_EQ(transfers[2].result, 12);
    EXPECT_EQ(transfers[2].error, 0);
    EXPECT_GE(fake.abandon_calls, 1);
    EXPECT_EQ(fake.in_flight_now(), 0);
}

// Nothing is in while the group waits, so the fake sleeps the time away. The final receive with no
// wait then finds modules 0 and 1, and module 2 is left to be abandoned.
TEST_F(GroupLogic, AfterTheDeadlineOneLastLookTakesWhatIsThereAndTheRestTimeOut) {
    set_timeout(kShortTimeout);
    std::vector<uint8_t> long_read(300, 0xEE);
    uint8_t buffers[2][4] = {};
    fake.late = {0, 1};
    fake.silent = {2};
    riltobcp_transfer transfers[] = {{0, RILTOBCP_COMMAND_READ, 0x10, long_read.data(), 300, -99, -99},
                                     {1, RILTOBCP_COMMAND_READ, 0x10, buffers[0], 4, -99, -99},
                                     {2, RILTOBCP_COMMAND_READ, 0x10, buffers[1], 4, -99, -99}};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(riltobcp_group_run(group, transfers, 3), 1);
    // A whole second of slack, so that a loaded machine does not fail the test while a sweep that
    // keeps waiting does.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::duration<float>(kShortTimeout + 1.0f));

    EXPECT_EQ(transfers[1].result, 12);  // its reply was there for the last look
    EXPECT_EQ(buffers[0][0], register_value(1, 0x10));
    // Module 0's second block would have left too late; its first is in.
    EXPECT_EQ(transfers[0].result, SOCK_TIMEOUT);
    EXPECT_EQ(transfers[0].error, 0);
    EXPECT_EQ(fake.requests_to(0).size(), 1u);
    // The first block covers bytes 0 to 254. Its data is kept although the transfer timed out, and
    // byte 255, the first of the block that was not sent, is untouched.
    EXPECT_EQ(long_read[254], register_value(0, 0x10 + 254));
    EXPECT_EQ(long_read[255], 0xEE);
    EXPECT_EQ(transfers[2].result, SOCK_TIMEOUT);
    EXPECT_EQ(transfers[2].error, 0);
    ASSERT_FALSE(fake.receive_timeouts.empty());
    EXPECT_EQ(fake.receive_timeouts.back(), 0.0f);
    EXPECT_EQ(fake.abandon_calls, 1);
    EXPECT_EQ(fake.log.back(), "abandon");
    EXPECT_EQ(fake.in_flight_now(), 0);
}

// A 4-byte read whose reply is of any size: the caller's buffer gets what
// came behind the header, never more than asked nor more than the header says.
struct ReplySizeCase {
    const char *name;
    Bytes datagram;
    // The bytes taken after the cut to 12, header included. It says how much arrived and not how
    // much was copied, and may be less than a header.
    int result;
    std::vector<uint8_t> buffer;  // the caller's 4 bytes afterwards
};

void PrintTo(const ReplySizeCase &c, std::ostream *os) { *os << c.name; }

Bytes with_data(Bytes head, std::size_t count, uint8_t first) {
    for (std::size_t i = 0; i < count; ++i) head.push_back(static_cast<uint8_t>(first + i));
    return head;
}

class GroupReadReply : public GroupLogic, public testing::WithParamInterface<ReplySizeCase> {};

// Even an empty reply counts as a success here, so the run returns 1 in every case and the result
// alone tells how much came.
TEST_P(GroupReadReply, NeverOverrunsTheCallersBuffer) {
    const ReplySizeCase &c = GetParam();
    fake.replies[{1, 0}] = Outcome::reply(c.datagram);
    std::vector<uint8_t> buffer(4 + 32, 0xEE);  // the caller's 4 bytes, then bytes that must stay
    riltobcp_transfer transfer = {1, RILTOBCP_COMMAND_READ, 0x10, buffer.data(), 4, -99, -99};
    EXPECT_EQ(riltobcp_group_run(group, &transfer, 1), 1);
    EXPECT_EQ(transfer.result, c.result);
    EXPECT_EQ(transfer.error, 0);
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 4), c.buffer);
    EXPECT_THAT(std::vector<uint8_t>(buffer.begin() + 4, buffer.end()), testing::Each(0xEE));
}

// The bytes copied are the least of what was asked, what came behind the header and what the
// header says. "longer_than_asked" gives 4 from 4, 4 and 255; "shorter_than_asked" gives 2;
// "header_says_less" gives 1, though its result is still 12.
INSTANTIATE_TEST_SUITE_P(
    Cases, GroupReadReply,
    testing::Values(ReplySizeCase{"longer_than_asked",
                                  with_data(header(RILTOBCP_COMMAND_READ, 255, 0x10), 300, 0x40),
                                  12,
                                  {0x40, 0x41, 0x42, 0x43}},
                    ReplySizeCase{"shorter_than_asked",
                                  with_data(header(RILTOBCP_COMMAND_READ, 4, 0x10), 2, 0x40),
                                  10,
                                  {0x40, 0x41, 0xEE, 0xEE}},
                    ReplySizeCase{"header_only", header(RILTOBCP_COMMAND_READ, 4, 0x10), 8, {0xEE, 0xEE, 0xEE, 0xEE}},
                    ReplySizeCase{"header_says_less",
                                  with_data(header(RILTOBCP_COMMAND_READ, 1, 0x10), 4, 0x40),
                                  12,
                                  {0x40, 0xEE, 0xEE, 0xEE}},
                    ReplySizeCase{"shorter_than_a_header",
                                  {RILTOBCP_TYPE, RILTOBCP_COMMAND_READ, RILTOBCP_ID},
                                  3,
                                  {0xEE, 0xEE, 0xEE, 0xEE}},
                    ReplySizeCase{"empty", {}, 0, {0xEE, 0xEE, 0xEE, 0xEE}}),
    [](const testing::TestParamInfo<ReplySizeCase> &info) { return std::string(info.param.name); });

// The first sweep leaves an address with no zero byte in the connection's header, so a field that
// was not cleared would show in the second.
TEST_F(GroupLogic, AReplyShorterThanAHeaderDecodesAsZerosAfterAFullOne) {
    uint8_t buffer[4];
    riltobcp_transfer transfer = {1, RILTOBCP_COMMAND_READ, 0x12345678, buffer, 4, -99, -99};
    ASSERT_EQ(riltobcp_group_run(group, &transfer, 1), 1);
    ASSERT_EQ(conns[1].recv_header.address, 0x12345678u);
    // The next sweep's reply buffer still holds that reply unless it is cleared.
    fake.replies[{1, 1}] = Outcome::reply({RILTOBCP_TYPE, RILTOBCP_COMMAND_READ});
    EXPECT_EQ(riltobcp_group_run(group, &transfer, 1), 1);
    EXPECT_EQ(transfer.result, 2);
    EXPECT_EQ(conns[1].recv_header.type, RILTOBCP_TYPE);
    EXPECT_EQ(conns[1].recv_header.command, RILTOBCP_COMMAND_READ);
    EXPECT_EQ(conns[1].recv_header.id, 0);
    EXPECT_EQ(conns[1].recv_header.length, 0);
    EXPECT_EQ(conns[1].recv_header.address, 0u);
}

struct RefusedCase {
    const char *name;
    riltobcp_transfer transfer;
};

void PrintTo(const RefusedCase &c, std::ostream *os) { *os << c.name; }

class GroupRefuses : public GroupLogic, public testing::WithParamInterface<RefusedCase> {};

// At namespace scope because the cases below hold its address, and they are built before a test
// body runs.
uint8_t refused_buffer[4];

TEST_P(GroupRefuses, TheBadTransferAloneWithEinvalAndItNeverReachesTheLayer) {
    // Module 0's own read goes ahead beside the refused one.
    uint8_t good_buffer[4];
    // The parameter is const and the run writes results, so the array takes a copy of it.
    riltobcp_transfer transfers[] = {{0, RILTOBCP_COMMAND_READ, 0x10, good_buffer, 4, -99, -99}, GetParam().transfer};
    EXPECT_EQ(riltobcp_group_run(group, transfers, 2), 1);
    EXPECT_EQ(transfers[0].result, 12);
    EXPECT_EQ(transfers[1].result, SOCK_ERROR);
    EXPECT_EQ(transfers[1].error, EINVAL);
    ASSERT_EQ(fake.sent.size(), 1u);
    EXPECT_EQ(fake.sent[0].peer, 0);
    EXPECT_EQ(fake.sent[0].request, header(RILTOBCP_COMMAND_READ, 4, 0x10));
}

// Module kModules is within the group's capacity of five but has not been added, so the bound is
// the number of modules present. "module_named_twice" repeats the module of the good transfer, and
// it is the later one that is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, GroupRefuses,
    testing::Values(RefusedCase{"module_beyond", {kModules, RILTOBCP_COMMAND_READ, 0, refused_buffer, 4, 0, 0}},
                    RefusedCase{"module_negative", {-1, RILTOBCP_COMMAND_READ, 0, refused_buffer, 4, 0, 0}},
                    RefusedCase{"module_named_twice", {0, RILTOBCP_COMMAND_READ, 0, refused_buffer, 4, 0, 0}},
                    RefusedCase{"other_command", {1, 0x40, 0, refused_buffer, 4, 0, 0}},
                    RefusedCase{"negative_length", {1, RILTOBCP_COMMAND_WRITE, 0, refused_buffer, -1, 0, 0}},
                    RefusedCase{"no_buffer", {1, RILTOBCP_COMMAND_READ, 0, nullptr, 4, 0, 0}}),
    [](const testing::TestParamInfo<RefusedCase> &info) { return std::string(info.param.name); });

// A null buffer is fine for a length of 0, which still costs one exchange with a bare header each
// way. A list longer than the capacity, six here, or a negative count is refused as a whole with
// -1, and the count of sent requests stays at one.
TEST_F(GroupLogic, EmptyBlocksNeedNoBufferAndTheListMustFitTheGroup) {
    riltobcp_transfer transfer = {1, RILTOBCP_COMMAND_READ, 0x10, nullptr, 0, -99, -99};
    EXPECT_EQ(riltobcp_group_run(group, &transfer, 1), 1);
    EXPECT_EQ(transfer.result, 8);
    EXPECT_THAT(fake.requests_to(1), ElementsAre(header(RILTOBCP_COMMAND_READ, 0, 0x10)));
    EXPECT_THAT(fake.reply_lens_of(1), ElementsAre(8));

    riltobcp_transfer many[kCapacity + 1] = {};
    errno = 0;
    EXPECT_EQ(riltobcp_group_run(group, many, kCapacity + 1), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(riltobcp_group_run(group, many, -1), -1);
    EXPECT_EQ(fake.sent.size(), 1u);
}

// Covers both ways to add a module. Either must pass on the layer's errno and leave the group's
// size as it was.
TEST_F(GroupLogic, AModuleTheLayerRefusesIsNotAdded) {
    riltobcp_header extra{};
    riltobcp_open(&extra, address, 4700, RILTOBCP_MAX_DATA_BYTES);
    EXPECT_CALL(mock, group_add(fake.token(), &extra.sock_udp_header))
        .WillOnce(Invoke([](sock_group *, const sock_header *) {
            errno = EEXIST;
            return -1;
        }))
        .RetiresOnSaturation();
    errno = 0;
    EXPECT_EQ(riltobcp_group_add(group, &extra), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(riltobcp_group_size(group), kModules);
    EXPECT_EQ(riltobcp_group_connection(group, kModules), nullptr);

    // The group's own connection: opened, connected, offered to the layer,
    // and closed again when the layer refuses it.
    {
        // Orders the expectations made while it lives, hence the braces; the call itself comes
        // after them.
        testing::InSequence order;
        EXPECT_CALL(mock, open(_, StrEq("127.0.0.9"), 4999)).WillOnce(Return(0));
        EXPECT_CALL(mock, connect_udp(_)).WillOnce(Return(0));
        EXPECT_CALL(mock, group_add(fake.token(), _)).WillOnce(Invoke([](sock_group *, const sock_header *) {
            errno = ENOSPC;
            return -1;
        }));
        EXPECT_CALL(mock, close(_)).Times(testing::AtLeast(1));
    }
    errno = 0;
    EXPECT_LT(riltobcp_group_open(group, "127.0.0.9", 4999), 0);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(riltobcp_group_size(group), kModules);
    // Checked and cleared here because later closes, of extra and of the fixture's connections,
    // would also match the close expected above and could hide that the refused connection was
    // left open.
    testing::Mock::VerifyAndClearExpectations(&mock);
    riltobcp_close(&extra);
}

// The caller's four connections stay open when the group is destroyed, and the one made by
// riltobcp_group_open is closed with it.
TEST_F(GroupLogic, DestroyClosesTheLayersGroupAndOnlyTheConnectionsItOpened) {
    sock_header *owned = nullptr;
    EXPECT_CALL(mock, group_add(fake.token(), _))
        .WillOnce(Invoke([&](sock_group *, const sock_header *conn) {
            // Keeps the address of the connection the group made for itself, so that its close can
            // be told from the others.
            owned = const_cast<sock_header *>(conn);
            // The index the layer would give a fifth peer. This action replaces the fake's add(),
            // so the fake's own list stays at four.
            return kModules;
        }))
        .RetiresOnSaturation();
    ASSERT_EQ(riltobcp_group_open(group, "127.0.0.9", 4999), kModules);
    ASSERT_NE(owned, nullptr);
    EXPECT_EQ(owned, &riltobcp_group_connection(group, kModules)->sock_udp_header);
    EXPECT_EQ(owned->timeout, kGroupTimeout);
    for (riltobcp_header &conn : conns) EXPECT_CALL(mock, close(&conn.sock_udp_header)).Times(0);
    EXPECT_CALL(mock, close(owned)).Times(testing::AtLeast(1));
    EXPECT_CALL(mock, group_close(fake.token())).Times(1);
    riltobcp_group_destroy(group);
    // The fixture's destructor passes this pointer to riltobcp_group_destroy again, so it must not
    // go on naming the group just destroyed.
    group = nullptr;
    // Must come before the fixture's destructor, which closes the caller's connections and would
    // break the expectation that nobody does. Just the expectations are cleared; the fake's
    // defaults stay.
    testing::Mock::VerifyAndClearExpectations(&mock);
}

TEST(GroupCreate, FailsWhenTheLayerCannotMakeItsGroup) {
    NiceMock<SockMock> mock;
    // Exactly one call with these arguments is allowed. Once a method has an expectation, even a
    // NiceMock fails on a call that does not match, and this is what shows that the refused
    // creates below stay away from the layer.
    EXPECT_CALL(mock, group_open(3, RILTOBCP_MAX_PACKET_BYTES)).WillOnce(Invoke([](int, int) {
        errno = ENOMEM;
        return static_cast<sock_group *>(nullptr);
    }));
    errno = 0;
    EXPECT_EQ(riltobcp_group_create(3, 1.0f), nullptr);
    EXPECT_EQ(errno, ENOMEM);
    // Arguments the group refuses never reach the layer.
    EXPECT_EQ(riltobcp_group_create(0, 1.0f), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(riltobcp_group_create(1, 0.0f), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

}  // namespace
