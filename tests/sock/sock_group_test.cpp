// sock_group: one thread's exchanges with many UDP peers. Every exchange takes
// only its own peer's reply to its own request, whatever else arrives (copies,
// late replies, other senders, replies that do not echo); a refused port, a
// bad argument or a silent peer ends only its own exchange; and the group
// holds a bounded number of descriptors, all released at close.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "reply_script_peer.h"
#include "riltobcp_protocol.h"
#include "sock.h"
#include "sock_group.h"
#include "support/case_name.h"
#include "support/local_port.h"
#include "support/open_descriptors.h"
#include "support/udp_test_client.h"
#include "support/unique_fd.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using reply_script::Answer;
using test_support::PrintTo;
using test_support::UniqueFd;

char kLoopback[] = "127.0.0.1";
constexpr float kRelaxedTimeout = 5.0f;
constexpr int kLanePeers = 64;  // the group has SOCK_UDP_POOL_SIZE sockets for every this many peers

using test_support::open_descriptors;

sockaddr_in address_of(const char *ip, uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    inet_pton(AF_INET, ip, &addr.sin_addr);
    return addr;
}

// A bound UDP socket the test sends and receives on itself.
class HandSocket {
public:
    explicit HandSocket(const char *ip = kLoopback, uint16_t port = 0)
        : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in addr = address_of(ip, port);
        bound_ = bind(fd_.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
        port_ = test_support::local_port(fd_.get());
    }

    int fd() const { return fd_.get(); }
    bool bound() const { return bound_; }
    uint16_t port() const { return port_; }

    // The next datagram within the time-out; reply() answers its sender.
    std::optional<std::string> receive(std::chrono::milliseconds timeout = 5s) {
        pollfd wait{fd_.get(), POLLIN, 0};
        if (poll(&wait, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
        char buf[2048];
        socklen_t len = sizeof from_;
        const ssize_t n = recvfrom(fd_.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from_), &len);
        if (n < 0) return std::nullopt;
        return std::string(buf, static_cast<std::size_t>(n));
    }
    const sockaddr_in &sender() const { return from_; }
    void send_to(const sockaddr_in &to, const std::string &bytes) {
        sendto(fd_.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    }
    void reply(const std::string &bytes) { send_to(from_, bytes); }

private:
    UniqueFd fd_;
    bool bound_ = false;
    uint16_t port_ = 0;
    sockaddr_in from_{};
};

// Many loopback peers served by one thread. Each answers a request with
// reply_to(request, its port): a reply tells which peer sent it, and the
// replies differ in length from peer to peer.
class EchoFarm {
public:
    explicit EchoFarm(int count) : stop_(eventfd(0, EFD_CLOEXEC)) {
        for (int i = 0; i < count; ++i) {
            sockets_.emplace_back();
            EXPECT_TRUE(sockets_.back().bound());
        }
        thread_ = std::thread([this] { serve(); });
    }
    ~EchoFarm() {
        const uint64_t one = 1;
        (void)!write(stop_.get(), &one, sizeof one);
        thread_.join();
    }
    EchoFarm(const EchoFarm &) = delete;
    EchoFarm &operator=(const EchoFarm &) = delete;

    uint16_t port(int i) const { return sockets_[static_cast<std::size_t>(i)].port(); }

    static std::string reply_to(const std::string &request, uint16_t port) {
        return request + "@" + std::to_string(port) + "|" + std::string(port % 32, '.');
    }

private:
    void serve() {
        std::vector<pollfd> waits;
        for (const HandSocket &s : sockets_) waits.push_back({s.fd(), POLLIN, 0});
        waits.push_back({stop_.get(), POLLIN, 0});
        for (;;) {
            if (ppoll(waits.data(), waits.size(), nullptr, nullptr) < 0) continue;
            if (waits.back().revents != 0) return;
            for (std::size_t i = 0; i < sockets_.size(); ++i) {
                if ((waits[i].revents & POLLIN) == 0) continue;
                for (int n = 0; n < 1000; ++n) {  // what is waiting now, no more
                    char buf[2048];
                    sockaddr_in from{};
                    socklen_t len = sizeof from;
                    const ssize_t got =
                        recvfrom(waits[i].fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &len);
                    if (got < 0) break;
                    const std::string reply =
                        reply_to(std::string(buf, static_cast<std::size_t>(got)), sockets_[i].port());
                    sendto(waits[i].fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr *>(&from), len);
                }
            }
        }
    }

    std::vector<HandSocket> sockets_;
    UniqueFd stop_;
    std::thread thread_;
};

// The connections a group's peers come from. The group keeps pointers to
// them, so each stays where it is until the owner goes.
class Connections {
public:
    ~Connections() {
        for (auto &c : list_) sock_close(c.get());
    }
    sock_header *add(char *ip, uint16_t port) {
        list_.push_back(std::make_unique<sock_header>());
        EXPECT_EQ(sock_open(list_.back().get(), ip, port), 0);
        return list_.back().get();
    }

private:
    std::vector<std::unique_ptr<sock_header>> list_;
};

using Group = std::unique_ptr<sock_group, decltype(&sock_group_close)>;

Group open_group(int capacity, int max_reply) {
    Group group(sock_group_open(capacity, max_reply), sock_group_close);
    EXPECT_NE(group, nullptr) << "errno " << errno;
    return group;
}

// A group of the peers on `ports` (indices 0, 1, ... in that order) and
// then the farm's first `fellows` peers.
Group group_of(Connections &conns, std::initializer_list<uint16_t> ports, const EchoFarm &farm, int fellows) {
    Group group = open_group(static_cast<int>(ports.size()) + fellows, 256);
    if (!group) return group;
    int index = 0;
    for (const uint16_t port : ports) EXPECT_EQ(sock_group_add(group.get(), conns.add(kLoopback, port)), index++);
    for (int i = 0; i < fellows; ++i)
        EXPECT_EQ(sock_group_add(group.get(), conns.add(kLoopback, farm.port(i))), index++);
    return group;
}

// One exchange and the buffers it points into; it stays in place while it
// is in flight, so slots live in a vector that is never resized.
struct Slot {
    std::string request;
    std::string reply;
    sock_exchange ex{};

    void prepare(int peer, std::string bytes, int room) {
        request = std::move(bytes);
        reply.assign(static_cast<std::size_t>(std::max(room, 0)), '\0');
        ex = sock_exchange{peer, request.data(), static_cast<int>(request.size()), reply.data(), room, -99, -99};
    }
    std::string taken() const { return ex.result > 0 ? reply.substr(0, static_cast<std::size_t>(ex.result)) : ""; }
};

int send_all(sock_group *group, std::vector<Slot> &slots) {
    std::vector<sock_exchange *> list;
    for (Slot &s : slots) list.push_back(&s.ex);
    return sock_group_send(group, list.data(), static_cast<int>(list.size()), kRelaxedTimeout);
}

// Receives until a call hands out nothing: nothing is left in flight, or
// wait_seconds passed without another ending. Every call that hands out
// something ends at least one exchange, so the calls are bounded.
std::vector<sock_exchange *> collect(sock_group *group, float wait_seconds, int room = 64) {
    std::vector<sock_exchange *> all;
    std::vector<sock_exchange *> done(static_cast<std::size_t>(room));
    for (int calls = 0; calls < 100000; ++calls) {
        const int n = sock_group_receive(group, wait_seconds, done.data(), room);
        EXPECT_GE(n, 0) << "errno " << errno;
        EXPECT_LE(n, room);
        if (n <= 0) break;
        all.insert(all.end(), done.begin(), done.begin() + n);
    }
    return all;
}

std::set<const sock_exchange *> as_set(const std::vector<sock_exchange *> &list) {
    return std::set<const sock_exchange *>(list.begin(), list.end());
}

// ---- many peers ----

// 200 peers take four sets of sockets; all requests leave in one call.
TEST(SockGroupPeers, EveryExchangeTakesItsOwnPeersReplyCutToItsRoom) {
    constexpr int kPeers = 200;
    constexpr int kMaxReply = 40;
    constexpr int kRounds = 10;
    constexpr int kSocketSets = (kPeers + kLanePeers - 1) / kLanePeers;
    EchoFarm farm(kPeers);
    Connections conns;
    const int before = open_descriptors();
    Group group = open_group(kPeers, kMaxReply);
    ASSERT_NE(group, nullptr);
    for (int i = 0; i < kPeers; ++i) ASSERT_EQ(sock_group_add(group.get(), conns.add(kLoopback, farm.port(i))), i);

    std::vector<Slot> slots(kPeers);
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        for (int i = 0; i < kPeers; ++i) {
            // Rooms from 4 to 63 bytes: some cut the reply, some beyond what the group keeps.
            const int room = 4 + (i * 7 + round) % 60;
            slots[i].prepare(i, "peer " + std::to_string(i) + " round " + std::to_string(round), room);
        }
        ASSERT_EQ(send_all(group.get(), slots), kPeers);
        EXPECT_EQ(sock_group_in_flight(group.get()), kPeers);
        const std::vector<sock_exchange *> done = collect(group.get(), kRelaxedTimeout, 37);
        EXPECT_EQ(done.size(), static_cast<std::size_t>(kPeers));
        EXPECT_EQ(as_set(done).size(), done.size()) << "an exchange was handed out twice";
        EXPECT_EQ(sock_group_in_flight(group.get()), 0);
        for (int i = 0; i < kPeers; ++i) {
            const Slot &s = slots[i];
            const std::string full = EchoFarm::reply_to(s.request, farm.port(i));
            const auto kept = std::min<std::size_t>(
                {full.size(), static_cast<std::size_t>(s.ex.reply_len), static_cast<std::size_t>(kMaxReply)});
            ASSERT_EQ(s.ex.result, static_cast<int>(kept)) << "peer " << i << ", error " << s.ex.error;
            EXPECT_EQ(s.ex.error, 0) << "peer " << i;
            EXPECT_EQ(s.taken(), full.substr(0, kept)) << "peer " << i;
        }
    }
    // Answering peers spoil nothing: just the group's own sets of sockets.
    EXPECT_EQ(open_descriptors(), before + kSocketSets * SOCK_UDP_POOL_SIZE);
    group.reset();
    EXPECT_EQ(open_descriptors(), before);
}

// ---- what else a peer sends ----

constexpr int kFellows = 7;  // answering peers on the same sockets, so these are read while others wait
constexpr int kStaleRounds = 300;
const std::string kSameRequest = "read 0x10";  // every round alike: only the peer's count tells replies apart

struct StaleCase {
    const char *name;
    reply_script::Plan plan;
};

Answer every(uint64_t index, uint64_t period, Answer faulty) { return index % period == 1 ? faulty : Answer{}; }

const StaleCase kStaleCases[] = {
    {"CopyRightBehind", [](uint64_t i) { return every(i, 3, Answer{.copies = 2}); }},
    {"EveryReplyTwice", [](uint64_t) { return Answer{.copies = 2}; }},
    {"CopyArrivesJustBeforeTheNextReply",
     [](uint64_t i) { return every(i, 3, Answer{.copies = 2, .extra_copies_after_requests = 1}); }},
    {"EveryCopyArrivesJustBeforeTheNextReply",
     [](uint64_t) { return Answer{.copies = 2, .extra_copies_after_requests = 1}; }},
    {"CopyHeldPastThreeSends",
     [](uint64_t i) {
         return every(i, 5, Answer{.copies = 2, .extra_copies_after_requests = SOCK_UDP_POOL_SIZE - 1});
     }},
    {"HundredCopies", [](uint64_t i) { return every(i, 10, Answer{.copies = 100}); }},
    // Copies still arrive after the first ones were read, past the peer's next
    // four requests of a millisecond each: the socket must stay spoiled.
    {"HundredCopiesSpreadOver6ms", [](uint64_t i) { return every(i, 25, Answer{.copies = 100, .gap = 60us}); }},
};

class SockGroupStaleReplies : public testing::TestWithParam<StaleCase> {};

// Besides the answering fellows, a slow one that joins a round late: it
// then waits on the socket the faulty peer's previous request went out on,
// so that socket is read while the faulty peer waits on its next one.
TEST_P(SockGroupStaleReplies, NoCopyIsEverTakenAsALaterReply) {
    reply_script::Peer faulty(GetParam().plan);
    reply_script::Peer slow([](uint64_t) { return Answer{.delay = 1ms}; });
    ASSERT_TRUE(faulty.bound());
    ASSERT_TRUE(slow.bound());
    EchoFarm farm(kFellows);
    Connections conns;
    Group group = group_of(conns, {faulty.port(), slow.port()}, farm, kFellows);
    ASSERT_NE(group, nullptr);

    std::vector<Slot> slots(kFellows + 2);
    int wrong = 0;
    std::string first_wrong;
    for (int round = 0; round < kStaleRounds; ++round) {
        slots[0].prepare(0, kSameRequest, 256);
        slots[1].prepare(1, kSameRequest, 256);
        for (int i = 2; i < kFellows + 2; ++i) slots[i].prepare(i, "fellow " + std::to_string(i), 256);
        std::vector<sock_exchange *> list;
        for (Slot &slot : slots)
            if (round > 0 || &slot != &slots[1]) list.push_back(&slot.ex);
        const int count = static_cast<int>(list.size());
        ASSERT_EQ(sock_group_send(group.get(), list.data(), count, kRelaxedTimeout), count) << "round " << round;
        ASSERT_EQ(collect(group.get(), kRelaxedTimeout).size(), list.size()) << "round " << round;
        for (int i = 0; i < kFellows + 2; ++i) {
            if (i == 1 && round == 0) continue;
            const std::string expected = i == 0 ? reply_script::reply_to(kSameRequest, static_cast<uint64_t>(round))
                                         : i == 1
                                             ? reply_script::reply_to(kSameRequest, static_cast<uint64_t>(round - 1))
                                             : EchoFarm::reply_to(slots[i].request, farm.port(i - 2));
            if (slots[i].taken() != expected && wrong++ == 0)
                first_wrong = "round " + std::to_string(round) + ", peer " + std::to_string(i) + " took \"" +
                              slots[i].taken() + "\" (result " + std::to_string(slots[i].ex.result) + ")";
        }
    }
    EXPECT_EQ(wrong, 0) << first_wrong;
}

INSTANTIATE_TEST_SUITE_P(Faults, SockGroupStaleReplies, testing::ValuesIn(kStaleCases), test_support::CaseName());

// A copy sent once the round is over waits on a socket that nothing reads
// until it is used again; it must be read and sorted before that use, or it
// is the first thing found there when the peer's next request waits on it.
TEST(SockGroupCopiesBetweenRounds, AreReadBeforeTheirSocketIsUsedAgain) {
    HandSocket peer;
    ASSERT_TRUE(peer.bound());
    EchoFarm farm(kFellows);
    Connections conns;
    Group group = group_of(conns, {peer.port()}, farm, kFellows);
    ASSERT_NE(group, nullptr);

    std::vector<Slot> slots(kFellows + 1);
    for (int round = 0; round < 10 * SOCK_UDP_POOL_SIZE; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        slots[0].prepare(0, kSameRequest, 256);
        for (int i = 1; i <= kFellows; ++i) slots[i].prepare(i, "fellow " + std::to_string(i), 256);
        ASSERT_EQ(send_all(group.get(), slots), kFellows + 1);
        ASSERT_EQ(peer.receive(), kSameRequest);
        const std::string reply = "reply " + std::to_string(round);
        peer.reply(reply);
        ASSERT_EQ(collect(group.get(), kRelaxedTimeout).size(), slots.size());
        EXPECT_EQ(slots[0].taken(), reply);
        if (round % 3 == 0) peer.reply(reply);  // nothing waits on its socket now
    }
}

// A reply that comes after its exchange was abandoned is never taken for a
// later one. Every other request is answered 25 ms late: after the 10 ms
// wait, and while the request four sends later waits.
TEST(SockGroupLateReplies, AReplyAfterItsExchangeWasAbandonedIsNeverTakenLater) {
    reply_script::Peer late([](uint64_t i) { return i % 2 == 0 ? Answer{.delay = 25ms} : Answer{}; });
    ASSERT_TRUE(late.bound());
    EchoFarm farm(kFellows);
    Connections conns;
    Group group = group_of(conns, {late.port()}, farm, kFellows);
    ASSERT_NE(group, nullptr);

    std::vector<Slot> slots(kFellows + 1);
    for (int round = 0; round < 80; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        slots[0].prepare(0, kSameRequest, 256);
        for (int i = 1; i <= kFellows; ++i) slots[i].prepare(i, "fellow " + std::to_string(i), 256);
        ASSERT_EQ(send_all(group.get(), slots), kFellows + 1);
        collect(group.get(), 0.010f);
        const int abandoned = sock_group_abandon(group.get());
        EXPECT_EQ(sock_group_in_flight(group.get()), 0);
        // Each receive waits anew, so on a loaded machine a late reply may
        // still come within its own round; in any later one it never counts.
        const sock_exchange &ex = slots[0].ex;
        if (ex.result == SOCK_TIMEOUT) {
            EXPECT_EQ(ex.error, ETIMEDOUT);
        } else {
            EXPECT_EQ(slots[0].taken(), reply_script::reply_to(kSameRequest, static_cast<uint64_t>(round)));
        }
        for (int i = 1; i <= kFellows; ++i) {
            if (slots[i].ex.result == SOCK_TIMEOUT) continue;
            EXPECT_EQ(slots[i].taken(), EchoFarm::reply_to(slots[i].request, farm.port(i - 1)));
        }
        EXPECT_GE(abandoned, ex.result == SOCK_TIMEOUT ? 1 : 0);
    }
}

// A datagram from a socket that is not the peer's, sent to where the request
// came from, is thrown away, and the peer's own reply behind it is taken.
struct ForeignCase {
    const char *name;
    const char *ip;
    bool peers_port;  // the peer's port on that address, else one of its own
};

const ForeignCase kForeignCases[] = {
    {"OtherPortSameAddress", "127.0.0.1", false},
    {"SamePortOtherAddress", "127.0.0.2", true},
};

class SockGroupForeignSender : public testing::TestWithParam<ForeignCase> {};

TEST_P(SockGroupForeignSender, IsNeverTakenAndThePeersReplyStillIs) {
    const ForeignCase &c = GetParam();
    HandSocket peer;
    ASSERT_TRUE(peer.bound());
    HandSocket foreign(c.ip, c.peers_port ? peer.port() : 0);
    if (!foreign.bound()) GTEST_SKIP() << "cannot bind " << c.ip;
    EchoFarm farm(2);
    Connections conns;
    Group group = open_group(3, 64);
    ASSERT_NE(group, nullptr);
    ASSERT_EQ(sock_group_add(group.get(), conns.add(kLoopback, peer.port())), 0);
    for (int i = 0; i < 2; ++i) ASSERT_EQ(sock_group_add(group.get(), conns.add(kLoopback, farm.port(i))), i + 1);

    std::vector<Slot> slots(3);
    for (int round = 0; round < 2 * SOCK_UDP_POOL_SIZE; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        for (int i = 0; i < 3; ++i) slots[i].prepare(i, "request " + std::to_string(i), 64);
        ASSERT_EQ(send_all(group.get(), slots), 3);
        ASSERT_EQ(peer.receive(), "request 0");
        foreign.send_to(peer.sender(), "forged reply");
        foreign.send_to(peer.sender(), "forged reply");
        peer.reply("own reply " + std::to_string(round));
        const std::vector<sock_exchange *> done = collect(group.get(), kRelaxedTimeout);
        EXPECT_EQ(done.size(), 3u);
        EXPECT_EQ(slots[0].taken(), "own reply " + std::to_string(round));
        for (int i = 1; i < 3; ++i) EXPECT_EQ(slots[i].taken(), EchoFarm::reply_to(slots[i].request, farm.port(i - 1)));
    }
}

INSTANTIATE_TEST_SUITE_P(Sources, SockGroupForeignSender, testing::ValuesIn(kForeignCases), test_support::CaseName());

// With the bus protocol's reply match on the peer's connection, a datagram
// that does not echo the request is passed over; the match is read at every
// send, so clearing it takes the first datagram again.
TEST(SockGroupReplyMatch, PassesOverWhatDoesNotEchoTheRequestAndIsReadAtEverySend) {
    HandSocket peer;
    ASSERT_TRUE(peer.bound());
    Connections conns;
    sock_header *conn = conns.add(kLoopback, peer.port());
    ASSERT_EQ(sock_connect_udp(conn), 0);  // a reply match needs a connected record
    Group group = open_group(1, 64);
    ASSERT_NE(group, nullptr);
    ASSERT_EQ(sock_group_add(group.get(), conn), 0);
    ASSERT_EQ(sock_set_reply_match(conn, RILTOBCP_REPLY_ECHO_MASK), 0);  // after the add: read at the send

    const auto header = test_support::read_request(RILTOBCP_ID, 4, 0x10);
    const std::string request(header.begin(), header.end());
    std::string other_address = request;
    other_address[RILTOBCP_OFFSET_ADDRESS + 3] = 0x20;
    std::string other_command = request;
    other_command[RILTOBCP_OFFSET_COMMAND] = static_cast<char>(RILTOBCP_COMMAND_WRITE);
    const std::string echo = request + "DATA";

    std::vector<Slot> slots(1);
    slots[0].prepare(0, request, 64);
    ASSERT_EQ(send_all(group.get(), slots), 1);
    ASSERT_EQ(peer.receive(), request);
    peer.reply(other_address + "AAAA");
    peer.reply(other_command);
    peer.reply(request.substr(0, 3));  // too short to tell
    peer.reply(echo);
    collect(group.get(), kRelaxedTimeout);
    EXPECT_EQ(slots[0].taken(), echo);

    ASSERT_EQ(sock_set_reply_match(conn, 0), 0);
    slots[0].prepare(0, request, 64);
    ASSERT_EQ(send_all(group.get(), slots), 1);
    ASSERT_EQ(peer.receive(), request);
    peer.reply(other_address);
    collect(group.get(), kRelaxedTimeout);
    EXPECT_EQ(slots[0].taken(), other_address);
}

// ---- errors ----

TEST(SockGroupErrors, AClosedPortEndsOnlyItsPeersExchangeWithConnectionRefused) {
    uint16_t closed_port;
    {
        HandSocket gone;
        closed_port = gone.port();
    }
    constexpr int kPeers = 6;
    constexpr int kClosed = 2;
    EchoFarm farm(kPeers - 1);
    Connections conns;
    Group group = open_group(kPeers, 256);
    ASSERT_NE(group, nullptr);
    for (int i = 0, f = 0; i < kPeers; ++i)
        ASSERT_EQ(sock_group_add(group.get(), conns.add(kLoopback, i == kClosed ? closed_port : farm.port(f++))), i);

    std::vector<Slot> slots(kPeers);
    for (int round = 0; round < 3; ++round) {  // few: the kernel limits the rate of its error reports
        SCOPED_TRACE("round " + std::to_string(round));
        for (int i = 0; i < kPeers; ++i) slots[i].prepare(i, "peer " + std::to_string(i), 256);
        EXPECT_GE(send_all(group.get(), slots), kPeers - 1);
        collect(group.get(), kRelaxedTimeout);
        EXPECT_EQ(sock_group_in_flight(group.get()), 0);
        EXPECT_EQ(slots[kClosed].ex.result, SOCK_ERROR);
        EXPECT_EQ(slots[kClosed].ex.error, ECONNREFUSED);
        for (int i = 0, f = 0; i < kPeers; ++i) {
            if (i == kClosed) continue;
            EXPECT_EQ(slots[i].taken(), EchoFarm::reply_to(slots[i].request, farm.port(f++))) << "peer " << i;
            EXPECT_EQ(slots[i].ex.error, 0) << "peer " << i;
        }
    }
}

// A bad exchange in the middle of a send ends alone; the ones before and
// after it, and the one already in flight to peer 0, go on.
struct ArgumentCase {
    const char *name;
    int error;
    std::function<void(sock_exchange &)> make_bad;
};

constexpr int kArgumentPeers = 4;  // in a group with room for one more

const ArgumentCase kArgumentCases[] = {
    {"PeerBelowZero", EINVAL, [](sock_exchange &e) { e.peer = -1; }},
    {"PeerRoomyButNeverAdded", EINVAL, [](sock_exchange &e) { e.peer = kArgumentPeers; }},
    {"NegativeRequestLength", EINVAL, [](sock_exchange &e) { e.request_len = -1; }},
    {"NegativeReplyRoom", EINVAL, [](sock_exchange &e) { e.reply_len = -1; }},
    {"NoRequestBuffer", EINVAL, [](sock_exchange &e) { e.request = nullptr; }},
    {"NoReplyBuffer", EINVAL, [](sock_exchange &e) { e.reply = nullptr; }},
    {"SecondToAPeerInFlight", EBUSY, [](sock_exchange &e) { e.peer = 0; }},
};

class SockGroupArgumentErrors : public testing::TestWithParam<ArgumentCase> {};

TEST_P(SockGroupArgumentErrors, EndOnlyTheirOwnExchange) {
    EchoFarm farm(kArgumentPeers);
    Connections conns;
    Group group = open_group(kArgumentPeers + 1, 256);
    ASSERT_NE(group, nullptr);
    for (int i = 0; i < kArgumentPeers; ++i)
        ASSERT_EQ(sock_group_add(group.get(), conns.add(kLoopback, farm.port(i))), i);

    std::vector<Slot> first(1);
    first[0].prepare(0, "first to peer 0", 256);
    ASSERT_EQ(send_all(group.get(), first), 1);

    std::vector<Slot> slots(3);
    slots[0].prepare(1, "to peer 1", 256);
    slots[1].prepare(3, "the bad one", 256);
    GetParam().make_bad(slots[1].ex);
    slots[2].prepare(2, "to peer 2", 256);
    EXPECT_EQ(send_all(group.get(), slots), 2);
    EXPECT_EQ(slots[1].ex.result, SOCK_ERROR);
    EXPECT_EQ(slots[1].ex.error, GetParam().error);

    const std::vector<sock_exchange *> done = collect(group.get(), kRelaxedTimeout);
    EXPECT_EQ(as_set(done), (std::set<const sock_exchange *>{&first[0].ex, &slots[0].ex, &slots[2].ex}));
    EXPECT_EQ(first[0].taken(), EchoFarm::reply_to("first to peer 0", farm.port(0)));
    EXPECT_EQ(slots[0].taken(), EchoFarm::reply_to("to peer 1", farm.port(1)));
    EXPECT_EQ(slots[2].taken(), EchoFarm::reply_to("to peer 2", farm.port(2)));
    EXPECT_EQ(slots[1].ex.result, SOCK_ERROR) << "the refused exchange was touched again";
}

INSTANTIATE_TEST_SUITE_P(Cases, SockGroupArgumentErrors, testing::ValuesIn(kArgumentCases), test_support::CaseName());

TEST(SockGroupRefusals, OpenAddSendAndReceiveSayWhy) {
    for (const auto &[capacity, max_reply] : {std::pair{0, 8}, {8, 0}, {-1, 8}, {8, -1}}) {
        errno = 0;
        EXPECT_EQ(sock_group_open(capacity, max_reply), nullptr) << capacity << ", " << max_reply;
        EXPECT_EQ(errno, EINVAL) << capacity << ", " << max_reply;
    }

    HandSocket a, b, c;
    Connections conns;
    Group group = open_group(2, 64);
    ASSERT_NE(group, nullptr);
    ASSERT_EQ(sock_group_add(group.get(), conns.add(kLoopback, a.port())), 0);
    errno = 0;
    EXPECT_EQ(sock_group_add(group.get(), conns.add(kLoopback, a.port())), -1) << "a second record of the same peer";
    EXPECT_EQ(errno, EEXIST);
    sock_header hostname{};
    char name[] = "module-7";
    hostname.ip_address = name;
    hostname.port = b.port();
    hostname.sockfd = -1;
    errno = 0;
    EXPECT_EQ(sock_group_add(group.get(), &hostname), -1);
    EXPECT_EQ(errno, EINVAL);
    ASSERT_EQ(sock_group_add(group.get(), conns.add(kLoopback, b.port())), 1);
    errno = 0;
    EXPECT_EQ(sock_group_add(group.get(), conns.add(kLoopback, c.port())), -1);
    EXPECT_EQ(errno, ENOSPC);

    errno = 0;
    EXPECT_EQ(sock_group_send(group.get(), nullptr, -1, kRelaxedTimeout), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(sock_group_send(group.get(), nullptr, 0, kRelaxedTimeout), 0);

    // Nothing in flight: neither waits.
    sock_exchange *done[4];
    const auto start = Clock::now();
    EXPECT_EQ(sock_group_receive(group.get(), kRelaxedTimeout, done, 4), 0);
    EXPECT_LT(Clock::now() - start, 1s);
    EXPECT_EQ(sock_group_abandon(group.get()), 0);
    sock_group_close(nullptr);
}

// ---- time-outs ----

TEST(SockGroupTimeOuts, ASilentPeerEndsOnlyWhenAbandonedAndTheOthersKeepTheirReplies) {
    constexpr int kPeers = 8;
    constexpr int kSilent = 5;
    constexpr float kWait = 0.2f;
    constexpr auto kWaitAbout = 200ms;
    HandSocket silent;
    EchoFarm farm(kPeers - 1);
    Connections conns;
    Group group = open_group(kPeers, 256);
    ASSERT_NE(group, nullptr);
    for (int i = 0, f = 0; i < kPeers; ++i)
        ASSERT_EQ(sock_group_add(group.get(), conns.add(kLoopback, i == kSilent ? silent.port() : farm.port(f++))), i);

    std::vector<Slot> slots(kPeers);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        for (int i = 0; i < kPeers; ++i) slots[i].prepare(i, "peer " + std::to_string(i), 256);
        ASSERT_EQ(send_all(group.get(), slots), kPeers);
        sock_exchange *done[kPeers];
        int answered = 0;
        for (int calls = 0; answered < kPeers - 1 && calls < kPeers; ++calls) {
            const int n = sock_group_receive(group.get(), kRelaxedTimeout, done, kPeers);
            ASSERT_GT(n, 0) << "errno " << errno;
            for (int k = 0; k < n; ++k) EXPECT_NE(done[k], &slots[kSilent].ex);
            answered += n;
        }
        EXPECT_EQ(answered, kPeers - 1);
        EXPECT_EQ(sock_group_in_flight(group.get()), 1);
        EXPECT_EQ(slots[kSilent].ex.result, 0);
        EXPECT_EQ(slots[kSilent].ex.error, EINPROGRESS);

        const auto start = Clock::now();
        EXPECT_EQ(sock_group_receive(group.get(), kWait, done, kPeers), 0);
        const auto waited = Clock::now() - start;
        EXPECT_GE(waited, kWaitAbout);
        EXPECT_LT(waited, kWaitAbout + 2s);  // one time-out and slack

        EXPECT_EQ(sock_group_abandon(group.get()), 1);
        EXPECT_EQ(sock_group_in_flight(group.get()), 0);
        EXPECT_EQ(slots[kSilent].ex.result, SOCK_TIMEOUT);
        EXPECT_EQ(slots[kSilent].ex.error, ETIMEDOUT);
        for (int i = 0, f = 0; i < kPeers; ++i) {
            if (i == kSilent) continue;
            EXPECT_EQ(slots[i].taken(), EchoFarm::reply_to(slots[i].request, farm.port(f++))) << "peer " << i;
            EXPECT_EQ(slots[i].ex.error, 0) << "peer " << i;
        }
        EXPECT_EQ(sock_group_receive(group.get(), 0, done, kPeers), 0) << "an abandoned exchange was handed out";
    }
}

// ---- what a group holds ----

TEST(SockGroupDescriptors, StayBoundedOverManyTimeOutsAndAreAllReleasedAtClose) {
    constexpr int kPeers = 4;
    constexpr int kRounds = 150;
    HandSocket silent;
    EchoFarm farm(kPeers - 1);
    Connections conns;
    const int before = open_descriptors();
    Group group = open_group(kLanePeers, 64);
    ASSERT_NE(group, nullptr);
    ASSERT_EQ(sock_group_add(group.get(), conns.add(kLoopback, silent.port())), 0);
    for (int i = 1; i < kPeers; ++i) ASSERT_EQ(sock_group_add(group.get(), conns.add(kLoopback, farm.port(i - 1))), i);

    std::vector<Slot> slots(kPeers);
    int most = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        for (int i = 0; i < kPeers; ++i) slots[i].prepare(i, "peer " + std::to_string(i), 64);
        ASSERT_EQ(send_all(group.get(), slots), kPeers);
        collect(group.get(), 0.001f);
        sock_group_abandon(group.get());
        ASSERT_EQ(slots[0].ex.result, SOCK_TIMEOUT);
        for (int i = 1; i < kPeers; ++i) {
            if (slots[i].ex.result == SOCK_TIMEOUT) continue;  // 1 ms may be short on a loaded machine
            EXPECT_EQ(slots[i].taken(), EchoFarm::reply_to(slots[i].request, farm.port(i - 1)));
        }
        most = std::max(most, open_descriptors() - before);
    }
    // The sockets in use and the parked ones, within their bounds.
    EXPECT_LE(most, SOCK_UDP_POOL_SIZE + 64);
    EXPECT_GT(most, SOCK_UDP_POOL_SIZE) << "timed-out sockets are kept for a while";
    group.reset();
    EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
