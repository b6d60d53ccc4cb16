// A UDP connection never takes a reply meant for another request: duplicates
// right behind a reply, copies held back past the next sends, floods of
// copies, copies that arrive while the next request waits, with spinning on
// and off. Also the reply match, what the connection holds and releases, and
// errno on failures.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "reply_script_peer.h"
#include "sock.h"
#include "support/local_port.h"
#include "support/open_descriptors.h"
#include "support/spin_cap.h"

namespace {

using namespace std::chrono_literals;
using reply_script::Answer;

char kLoopback[] = "127.0.0.1";
constexpr float kRelaxedTimeout = 5.0f;

using test_support::SpinCap;

class Client {
public:
    Client(uint16_t port, float timeout) {
        EXPECT_EQ(sock_open(&sock_, kLoopback, port), 0);
        sock_.timeout = timeout;
        EXPECT_EQ(sock_connect_udp(&sock_), 0);
    }
    ~Client() { sock_close(&sock_); }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    sock_header *get() { return &sock_; }

    struct Reply {
        int status;
        std::string bytes;
    };
    Reply exchange(const std::string &request) {
        const int sent = sock_write(&sock_, request.data(), static_cast<int>(request.size()));
        if (sent < 0) return {sent, {}};
        std::string buf(512, '\0');
        const int status = sock_read(&sock_, buf.data(), static_cast<int>(buf.size()));
        buf.resize(status > 0 ? static_cast<std::size_t>(status) : 0);
        return {status, buf};
    }

private:
    sock_header sock_{};
};

using test_support::open_descriptors;

// ---- copies of replies ----

struct CopyCase {
    const char *name;
    bool same_request;  // every request the same bytes (one register read again and again)
    int exchanges;
    reply_script::Plan plan;
};

struct SpinMode {
    const char *name;
    int cap_us;
};

const SpinMode kSpinModes[] = {{"SpinOff", 0}, {"SpinOn", SOCK_DEFAULT_SPIN_CAP_US}};

Answer every(uint64_t index, uint64_t period, Answer faulty) { return index % period == 1 ? faulty : Answer{}; }

const CopyCase kCopyCases[] = {
    {"CopyRightBehind", false, 400, [](uint64_t i) { return every(i, 3, Answer{.copies = 2}); }},
    {"CopyArrivesJustBeforeTheNextReply", true, 400,
     [](uint64_t i) { return every(i, 3, Answer{.copies = 2, .extra_copies_after_requests = 1}); }},
    {"CopyHeldPastThreeSends", true, 400,
     [](uint64_t i) {
         return every(i, 5, Answer{.copies = 2, .extra_copies_after_requests = SOCK_UDP_POOL_SIZE - 1});
     }},
    {"HundredCopies", false, 200, [](uint64_t i) { return every(i, 10, Answer{.copies = 100}); }},
    {"TwoHundredCopiesSpreadOver2ms", false, 100,
     [](uint64_t i) { return every(i, 25, Answer{.copies = 200, .gap = 10us}); }},
    // The copy comes 2 ms after the reply while the next reply is 5 ms late,
    // so it arrives while the next read of the same register waits.
    {"CopyTwoMsLateWhileTheNextReplyIsFiveMsLate", true, 120,
     [](uint64_t i) {
         if (i % 4 == 1) return Answer{.copies = 2, .gap = 2ms};
         if (i % 4 == 2) return Answer{.delay = 5ms};
         return Answer{};
     }},
};

void PrintTo(const CopyCase &c, std::ostream *out) { *out << c.name; }
void PrintTo(const SpinMode &m, std::ostream *out) { *out << m.name; }

class CopiesOfReplies : public testing::TestWithParam<std::tuple<SpinMode, CopyCase>> {};

TEST_P(CopiesOfReplies, EveryReplyTakenIsItsOwnRequests) {
    const auto &[mode, c] = GetParam();
    const SpinCap cap(mode.cap_us);
    reply_script::Peer peer(c.plan);
    ASSERT_TRUE(peer.bound());
    Client client(peer.port(), kRelaxedTimeout);
    int wrong = 0;
    std::string first_wrong;
    for (int i = 0; i < c.exchanges; ++i) {
        const std::string request = c.same_request ? "read 0x10" : "read " + std::to_string(i);
        const Client::Reply reply = client.exchange(request);
        ASSERT_GT(reply.status, 0) << "exchange " << i << ", errno " << errno;
        if (reply.bytes != reply_script::reply_to(request, static_cast<uint64_t>(i))) {
            if (wrong++ == 0) first_wrong = "exchange " + std::to_string(i) + " took \"" + reply.bytes + "\"";
        }
    }
    EXPECT_EQ(wrong, 0) << first_wrong;
}

INSTANTIATE_TEST_SUITE_P(Faults, CopiesOfReplies,
                         testing::Combine(testing::ValuesIn(kSpinModes), testing::ValuesIn(kCopyCases)),
                         [](const testing::TestParamInfo<std::tuple<SpinMode, CopyCase>> &info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

// A reply that comes after its request timed out reaches a port the
// connection still holds, not the socket waiting for a later reply.
TEST(LateReplies, AReplyAfterItsTimeOutIsNeverTakenLater) {
    // Every other request is answered 30 ms late, past the 10 ms time-out;
    // the ones between are answered at once.
    reply_script::Peer peer([](uint64_t i) { return i % 2 == 0 ? Answer{.delay = 30ms} : Answer{}; });
    Client client(peer.port(), 0.010f);
    for (int i = 0; i < 60; ++i) {
        const std::string request = "read 0x20";
        const Client::Reply reply = client.exchange(request);
        if (i % 2 == 0) {
            EXPECT_EQ(reply.status, SOCK_TIMEOUT) << "exchange " << i << " took \"" << reply.bytes << "\"";
        } else if (reply.status != SOCK_TIMEOUT) {  // a loaded machine may miss even a prompt reply
            EXPECT_EQ(reply.bytes, reply_script::reply_to(request, static_cast<uint64_t>(i))) << "exchange " << i;
        }
    }
}

// ---- the reply match ----

// A bound socket the test answers from by hand, at the port a request came from.
struct HandPeer {
    HandPeer() : fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        port = test_support::local_port(fd);
    }
    ~HandPeer() { close(fd); }
    std::string receive() {
        char buf[512];
        from_len = sizeof from;
        const ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &from_len);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    }
    void reply(const std::string &bytes) {
        sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&from), from_len);
    }
    int fd;
    uint16_t port = 0;
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
};

// Header bytes 1 and 3..7 must match: a mask like the bus protocol's.
constexpr unsigned kMask = 0xFA;
const std::string kRequest("\xFF\xC0\x01\x04\x00\x00\x00\x10", 8);

TEST(ReplyMatch, PassesOverRepliesThatDifferInAMaskedByteAndTakesTheMatchingOne) {
    HandPeer peer;
    Client client(peer.port, kRelaxedTimeout);
    ASSERT_EQ(sock_set_reply_match(client.get(), kMask), 0);
    ASSERT_EQ(sock_write(client.get(), kRequest.data(), 8), 8);
    ASSERT_EQ(peer.receive(), kRequest);
    peer.reply(
        std::string("\xFF\xC0\x01\x04\x00\x00\x00\x20"
                    "AAAA",
                    12));  // another address
    peer.reply(
        std::string("\xFF\xC0\x01\x02\x00\x00\x00\x10"
                    "BB",
                    10));                        // another length
    peer.reply(std::string("\xFF\xC0\x01", 3));  // too short to tell
    peer.reply(
        std::string("\x00\xC0\x07\x04\x00\x00\x00\x10"
                    "DDDD",
                    12));  // type and id are not masked
    char buf[32] = {};
    ASSERT_EQ(sock_read(client.get(), buf, sizeof buf), 12);
    EXPECT_EQ(std::string(buf + 8, 4), "DDDD");
}

TEST(ReplyMatch, OnlyMismatchesTimeOutAtTheDeadline) {
    HandPeer peer;
    Client client(peer.port, 0.1f);
    ASSERT_EQ(sock_set_reply_match(client.get(), kMask), 0);
    ASSERT_EQ(sock_write(client.get(), kRequest.data(), 8), 8);
    peer.receive();
    peer.reply(std::string("\xFF\x80\x01\x04\x00\x00\x00\x10", 8));  // a write's reply
    char buf[32];
    const auto start = std::chrono::steady_clock::now();
    errno = 0;
    EXPECT_EQ(sock_read(client.get(), buf, sizeof buf), SOCK_TIMEOUT);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
}

TEST(ReplyMatch, IsOffByDefaultAndAfterAReconnect) {
    HandPeer peer;
    Client client(peer.port, kRelaxedTimeout);
    const std::string other("\xFF\x80\x01\x09\x00\x00\x00\x99", 8);
    char buf[32];
    for (const bool reconnect : {false, true}) {
        SCOPED_TRACE(reconnect ? "after a reconnect" : "fresh connection");
        if (reconnect) {
            ASSERT_EQ(sock_set_reply_match(client.get(), kMask), 0);
            ASSERT_EQ(sock_connect_udp(client.get()), 0);
        }
        ASSERT_EQ(sock_write(client.get(), kRequest.data(), 8), 8);
        peer.receive();
        peer.reply(other);
        EXPECT_EQ(sock_read(client.get(), buf, sizeof buf), 8);
    }
}

TEST(ReplyMatch, RefusesABadMaskAndWhatIsNotAUdpConnection) {
    sock_header unconnected{};
    ASSERT_EQ(sock_open(&unconnected, kLoopback, 9), 0);
    errno = 0;
    EXPECT_EQ(sock_set_reply_match(&unconnected, kMask), SOCK_ERROR);
    EXPECT_EQ(errno, EBADF);

    HandPeer peer;
    Client client(peer.port, kRelaxedTimeout);
    errno = 0;
    EXPECT_EQ(sock_set_reply_match(client.get(), 0x100), SOCK_ERROR);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(sock_set_reply_match(client.get(), 0), 0);
}

// ---- what a connection holds ----

TEST(ConnectionDescriptors, AllAreReleasedAtCloseAfterManyTimeOuts) {
    HandPeer silent;
    const int before = open_descriptors();
    {
        Client client(silent.port, 0.001f);
        char buf[8];
        for (int i = 0; i < 100; ++i) {
            ASSERT_EQ(sock_write(client.get(), "q", 1), 1);
            ASSERT_EQ(sock_read(client.get(), buf, sizeof buf), SOCK_TIMEOUT);
        }
        // The sockets in use and the parked ones, within their bounds.
        EXPECT_LE(open_descriptors(), before + SOCK_UDP_POOL_SIZE + 64);
        EXPECT_GT(open_descriptors(), before + SOCK_UDP_POOL_SIZE) << "timed-out sockets are kept for a while";
    }
    EXPECT_EQ(open_descriptors(), before);
}

TEST(ConnectionDescriptors, ClosingARecordNeverConnectedLeavesDescriptorZeroOpen) {
    if (fcntl(0, F_GETFD) < 0) {
        ASSERT_EQ(open("/dev/null", O_RDONLY), 0);
    }
    sock_header zero{};
    EXPECT_EQ(sock_disconnect(&zero), 0);
    zero.sockfd = 0;
    EXPECT_EQ(sock_close(&zero), 0);
    EXPECT_GE(fcntl(0, F_GETFD), 0) << "descriptor 0 was closed";
}

// ---- errno ----

TEST(Errno, SaysWhyEveryFailure) {
    sock_header sock{};
    char text[] = "module-7";
    errno = 0;
    EXPECT_EQ(sock_open(&sock, text, 4660), SOCK_ERROR);
    EXPECT_EQ(errno, EINVAL);

    ASSERT_EQ(sock_open(&sock, kLoopback, 9), 0);
    char buf[16];
    errno = 0;
    EXPECT_EQ(sock_read(&sock, buf, sizeof buf), SOCK_ERROR);
    EXPECT_EQ(errno, EBADF);

    HandPeer peer;
    Client client(peer.port, kRelaxedTimeout);
    errno = 0;
    EXPECT_EQ(sock_write(client.get(), buf, -1), SOCK_ERROR);
    EXPECT_EQ(errno, EINVAL);
    ASSERT_EQ(sock_write(client.get(), "q", 1), 1);
    peer.receive();
    peer.reply("four");
    errno = 0;
    EXPECT_EQ(sock_read_all(client.get(), buf, 8), SOCK_ERROR);
    EXPECT_EQ(errno, EBADMSG);

    // A port nobody listens on answers with an ICMP message.
    int closed_port;
    {
        HandPeer gone;
        closed_port = gone.port;
    }
    sock_header refused{};
    ASSERT_EQ(sock_open(&refused, kLoopback, closed_port), 0);
    ASSERT_EQ(sock_connect_udp(&refused), 0);
    ASSERT_EQ(sock_write(&refused, "q", 1), 1);
    errno = 0;
    EXPECT_EQ(sock_read(&refused, buf, sizeof buf), SOCK_ERROR);
    EXPECT_EQ(errno, ECONNREFUSED);
    sock_close(&refused);
}

}  // namespace
