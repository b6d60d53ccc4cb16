// NEBRA::Sock against the emulated data port (or a bare socket) on 127.0.0.1.
#include "Sock.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>

#include "data_port.h"
#include "data_port_client.h"
#include "support/case_name.h"
#include "support/unique_fd.h"

namespace {

using emu::DataPort;
using emu::DataPortFault;
using nebra_test::connect_to;
using nebra_test::request_words;
using nebra_test::sock_error_of;
using testing::HasSubstr;
using namespace std::chrono_literals;
using test_support::PrintTo;

// Runs NEBRA::Sock over real loopback TCP connections and checks the ways a call can end: the full
// byte count, Sock::Timeout when nothing happened within the time-out, or a SockException. An
// exchange is the 8-byte request, a 4-byte count word, then the data. The data port's pattern or
// fault is set before the client connects, and where its silence is to be waited out,
// wait_for_answers comes before the short time-out is set. A failed transfer or connect leaves the
// object refusing transfers, though connect may be called again after a failed connect.
constexpr double short_timeout_seconds = 0.2;  // only ever waited out against a silent peer
constexpr auto await_limit = 10s;              // bound on waits for the port's thread

// The same eight bytes as request_words, in the form the port records them, so a byte swapped on
// the way out would show.
const emu::DataPortRequest request_bytes = {0xA3, 0, 0, 0, 0, 0, 0, 0x28};

// Two exchanges on one connection: a byte left over or read too many in the first would shift the
// count word of the second.
TEST(NebraSock, ExchangesRequestsWithTheDataPortOnOneConnection) {
    DataPort port;
    port.set_pattern({0x1234, 0xABCD, 0x0001});
    NEBRA::Sock sock;
    connect_to(sock, port);

    for (int exchange = 0; exchange < 2; ++exchange) {
        SCOPED_TRACE("exchange " + std::to_string(exchange));
        EXPECT_EQ(sock.sendAll(request_words.data(), 8), 8);
        uint32_t count_word = 0;
        ASSERT_EQ(sock.recvAll(&count_word, 4), 4);
        EXPECT_EQ(ntohl(count_word), 500u);  // arrives big-endian and stays so
        std::array<uint32_t, 250> data{};
        ASSERT_EQ(sock.recvAll(data.data(), 1000), 1000);
        // Looking at single bytes keeps the checks independent of the host's byte order; 0x1234
        // must lie in memory as 0x12, 0x34.
        const auto *bytes = reinterpret_cast<const uint8_t *>(data.data());
        EXPECT_EQ(bytes[0], 0x12);
        EXPECT_EQ(bytes[1], 0x34);
        EXPECT_EQ(bytes[2], 0xAB);
        EXPECT_EQ(bytes[3], 0xCD);
        EXPECT_EQ(bytes[4], 0x00);
        EXPECT_EQ(bytes[5], 0x01);
        EXPECT_EQ(bytes[998], 0xAB);  // word 499 = pattern[499 % 3]
        EXPECT_EQ(bytes[999], 0xCD);
    }
    ASSERT_TRUE(port.wait_for_requests(2, await_limit));
    EXPECT_THAT(port.requests(), testing::ElementsAre(request_bytes, request_bytes));
    // One accepted connection for two requests shows that the client did not quietly reconnect
    // between them.
    EXPECT_EQ(port.connections_accepted(), 1u);
}

TEST(NebraSock, ZeroLengthTransfersMoveNothing) {
    DataPort port;
    NEBRA::Sock sock;
    connect_to(sock, port);
    // A null buffer is accepted only because the length is 0; with a positive length it throws "no
    // buffer", as kArgumentCases checks.
    EXPECT_EQ(sock.sendAll(nullptr, 0), 0);
    EXPECT_EQ(sock.recvAll(nullptr, 0), 0);
    EXPECT_EQ(sock.sendAll(request_words.data(), 8), 8);  // the stream is still in step
    uint32_t count_word = 0;
    EXPECT_EQ(sock.recvAll(&count_word, 4), 4);
    EXPECT_EQ(ntohl(count_word), 500u);
}

TEST(NebraSock, ReceiveOnAStalledPeerTimesOutWithMinus2AndMayBeRepeated) {
    DataPort port;
    port.set_fault(DataPortFault::stall_after_count);
    NEBRA::Sock sock;
    connect_to(sock, port);
    ASSERT_EQ(sock.sendAll(request_words.data(), 8), 8);
    uint32_t count_word = 0;
    ASSERT_EQ(sock.recvAll(&count_word, 4), 4);
    ASSERT_TRUE(port.wait_for_answers(1, await_limit));  // the port now holds the line

    // Shortened only now, so connecting, sending and reading the count still had the default
    // time-out and a slow machine cannot fail them.
    sock.setTimeout(short_timeout_seconds);

    std::array<uint32_t, 250> data{};
    // No byte of this transfer had arrived, so the stream position is still known and the call
    // returns Timeout instead of throwing.
    EXPECT_EQ(sock.recvAll(data.data(), 1000), NEBRA::Sock::Timeout);
    EXPECT_EQ(sock.recvAll(data.data(), 1000), NEBRA::Sock::Timeout);  // nothing consumed, the object still works
    EXPECT_EQ(sock.sendAll(request_words.data(), 8), 8);
}

TEST(NebraSock, TimeOutAfterPartOfTheBytesIsFatal) {
    DataPort port;
    port.set_announced_count(500);
    port.set_data_words(100);  // 200 of the 1000 announced bytes, then silence
    NEBRA::Sock sock;
    connect_to(sock, port);
    ASSERT_EQ(sock.sendAll(request_words.data(), 8), 8);
    ASSERT_TRUE(port.wait_for_answers(1, await_limit));  // all 4 + 200 bytes are on their way
    uint32_t count_word = 0;
    ASSERT_EQ(sock.recvAll(&count_word, 4), 4);

    sock.setTimeout(short_timeout_seconds);
    std::array<uint32_t, 250> data{};
    // The 200 bytes already taken cannot be put back, so a repeated read would start at the wrong
    // place in the stream. That is why this time-out throws where one with no bytes received
    // returns.
    EXPECT_THAT(sock_error_of([&] { sock.recvAll(data.data(), 1000); }),
                HasSubstr("timed out after 200 of 1000 bytes"));
    // The failure sticks to the object: the next call reports it, even though the connection
    // itself was not closed by the peer.
    EXPECT_THAT(sock_error_of([&] { sock.recvAll(data.data(), 1000); }), HasSubstr("has already failed"));
}

// One way for the peer to close, with the read that meets it. PORT in the expected text stands for
// the port number, which is known only at run time.
struct PeerCloseCase {
    const char *name;
    DataPortFault fault;
    int count_bytes_read;  // 4: the count arrives first; 0: the close comes before it
    int read_length;
    const char *expected;
};

// In the short data row 500 words are announced, which is 1000 bytes, and the close comes after
// 500 of them. The first row also checks that the message names the peer.
const PeerCloseCase kPeerCloseCases[] = {
    {"close before the count", DataPortFault::close_before_count, 0, 4,
     "127.0.0.1:PORT closed the connection after 0 of 4 bytes"},
    {"close after the count", DataPortFault::close_after_count, 4, 1000, "after 0 of 1000 bytes"},
    {"short data", DataPortFault::short_data, 4, 1000, "after 500 of 1000 bytes"},
};

class NebraSockPeerClose : public testing::TestWithParam<PeerCloseCase> {};

TEST_P(NebraSockPeerClose, MidTransferThrowsAndLaterUseThrows) {
    const PeerCloseCase &c = GetParam();
    DataPort port;
    port.set_fault(c.fault);
    NEBRA::Sock sock;
    connect_to(sock, port);
    ASSERT_EQ(sock.sendAll(request_words.data(), 8), 8);
    uint32_t count_word = 0;
    // The count is read only in the rows where the port sends it; otherwise the close itself must
    // be met by the checked read below.
    if (c.count_bytes_read == 4) {
        ASSERT_EQ(sock.recvAll(&count_word, 4), 4);
    }

    // Holds 1000 bytes, the largest read_length in the table. A row with a longer read needs a
    // larger array.
    std::array<uint32_t, 250> data{};
    std::string expected = c.expected;
    // Rows without the placeholder are left as they are and match on the byte counts alone.
    if (const auto at = expected.find("PORT"); at != std::string::npos)
        expected.replace(at, 4, std::to_string(port.port()));
    EXPECT_THAT(sock_error_of([&] { sock.recvAll(data.data(), c.read_length); }), HasSubstr(expected));
    // Sending fails as well after a failed receive, so the failed state covers both directions.
    EXPECT_THAT(sock_error_of([&] { sock.sendAll(request_words.data(), 8); }), HasSubstr("has already failed"));
}

INSTANTIATE_TEST_SUITE_P(Cases, NebraSockPeerClose, testing::ValuesIn(kPeerCloseCases), test_support::CaseName());

// A port that is bound but not listening answers a connect with a reset.
test_support::UniqueFd bound_but_not_listening(uint16_t &port) {
    test_support::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port stays 0 from the initialisation, so the kernel picks a free one and getsockname
    // reads it back.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // On failure the caller gets an empty descriptor and port is not set, so it must check valid()
    // before using the port.
    if (::bind(fd.get(), reinterpret_cast<sockaddr *>(&address), size) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr *>(&address), &size) != 0)
        return test_support::UniqueFd();
    port = ntohs(address.sin_port);
    return fd;
}

TEST(NebraSock, RefusedConnectionThrowsAndTransfersAfterItThrow) {
    uint16_t port = 0;
    // Kept until the end of the test: while the descriptor is open the port stays bound, and
    // nobody else can start listening on it.
    const test_support::UniqueFd closed_port = bound_but_not_listening(port);
    ASSERT_TRUE(closed_port.valid());
    NEBRA::Sock sock;
    EXPECT_THAT(sock_error_of([&] { sock.connect("127.0.0.1", port); }),
                HasSubstr("connect to 127.0.0.1:" + std::to_string(port) + " refused"));
    // The message differs from the "before connect" one, so the object tells a connect that failed
    // from one that was never tried.
    EXPECT_THAT(sock_error_of([&] { sock.sendAll(request_words.data(), 8); }), HasSubstr("never came up"));
    uint32_t word = 0;
    EXPECT_THAT(sock_error_of([&] { sock.recvAll(&word, 4); }), HasSubstr("never came up"));

    DataPort data_port;  // a later connect starts afresh and can succeed
    EXPECT_EQ(sock.connect("127.0.0.1", data_port.port()), 0);
    EXPECT_EQ(sock.sendAll(request_words.data(), 8), 8);
}

// The full texts are compared here, not parts of them, so rewording either message breaks this
// test.
TEST(NebraSock, UseBeforeConnectThrows) {
    NEBRA::Sock sock;
    uint32_t word = 0;
    EXPECT_EQ(sock_error_of([&] { sock.sendAll(request_words.data(), 8); }), "sendAll before connect");
    EXPECT_EQ(sock_error_of([&] { sock.recvAll(&word, 4); }), "recvAll before connect");
}

// With a listen backlog of 0 the kernel queues one connection; further SYNs
// are dropped until it is accepted, so a connect gets no answer at all.
TEST(NebraSock, ConnectToAFullBacklogTimesOutWithMinus2AndMayBeRepeated) {
    test_support::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr *>(&address), size), 0);
    ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr *>(&address), &size), 0);
    ASSERT_EQ(::listen(listener.get(), 0), 0);
    const int port = ntohs(address.sin_port);

    // Takes the only place in the queue. Its connect succeeds without an accept, because the
    // kernel completes the handshake by itself. It must stay open until the accept below.
    NEBRA::Sock filler;
    ASSERT_EQ(filler.connect("127.0.0.1", port), 0);

    NEBRA::Sock sock;
    sock.setTimeout(short_timeout_seconds);
    // An unanswered connect returns Timeout, unlike a refused one, which throws. Either way the
    // object has no connection, as the next line checks.
    EXPECT_EQ(sock.connect("127.0.0.1", port), NEBRA::Sock::Timeout);
    EXPECT_THAT(sock_error_of([&] { sock.sendAll(request_words.data(), 8); }), HasSubstr("never came up"));

    // Accepting the filler's connection empties the queue, so the second connect can be answered.
    test_support::UniqueFd accepted(::accept(listener.get(), nullptr, nullptr));  // room in the queue again
    ASSERT_TRUE(accepted.valid());
    // The short time-out was only for the connect that gets no answer; the one that must succeed
    // gets the default again.
    sock.setTimeout(NEBRA::Sock::DefaultTimeoutSeconds);
    EXPECT_EQ(sock.connect("127.0.0.1", port), 0);
    EXPECT_EQ(sock.sendAll(request_words.data(), 8), 8);
}

// Arguments that cannot work: the call throws and the object is as it was,
// with its default time-out, and connects or stays connected and in step.
struct ArgumentCase {
    const char *name;
    bool connect_first;  // the call is made on a connected object
    // A plain function pointer, so the lambdas in the table cannot capture anything. What they
    // need comes in as arguments; the port is that of a running data port, which leaves the bad
    // argument as the only reason to fail.
    void (*action)(NEBRA::Sock &sock, uint16_t port);
    const char *expected;
};

// Several rows sit just outside the valid range: 256 in an address part, and ports 0 and 65536
// around 1 to 65535. NaN has its own row because every ordered comparison with it is false, so a
// test for "zero or less" alone would let it through.
const ArgumentCase kArgumentCases[] = {
    {"address not IPv4", false, [](NEBRA::Sock &sock, uint16_t port) { sock.connect("192.168.0.256", port); },
     "is not an IPv4 address"},
    {"address is a name", false, [](NEBRA::Sock &sock, uint16_t port) { sock.connect("localhost", port); },
     "is not an IPv4 address"},
    {"port 0", false, [](NEBRA::Sock &sock, uint16_t) { sock.connect("127.0.0.1", 0); }, "port 0 is out of range"},
    {"port above 65535", false, [](NEBRA::Sock &sock, uint16_t) { sock.connect("127.0.0.1", 65536); },
     "port 65536 is out of range"},
    {"time-out 0", false, [](NEBRA::Sock &sock, uint16_t) { sock.setTimeout(0); },
     "time-out must be a positive number"},
    {"time-out negative", false, [](NEBRA::Sock &sock, uint16_t) { sock.setTimeout(-1); },
     "time-out must be a positive number"},
    {"time-out NaN", false, [](NEBRA::Sock &sock, uint16_t) { sock.setTimeout(std::nan("")); },
     "time-out must be a positive number"},
    {"time-out infinite", false,
     [](NEBRA::Sock &sock, uint16_t) { sock.setTimeout(std::numeric_limits<double>::infinity()); },
     "time-out must be a positive number"},
    {"send negative length", true, [](NEBRA::Sock &sock, uint16_t) { sock.sendAll(request_words.data(), -1); },
     "negative length -1"},
    {"receive negative length", true,
     [](NEBRA::Sock &sock, uint16_t) {
         // A real buffer, so the negative length is the only thing wrong with the call.
         uint32_t word = 0;
         sock.recvAll(&word, -4);
     },
     "negative length -4"},
    {"send without buffer", true, [](NEBRA::Sock &sock, uint16_t) { sock.sendAll(nullptr, 8); }, "no buffer"},
    {"receive without buffer", true, [](NEBRA::Sock &sock, uint16_t) { sock.recvAll(nullptr, 4); }, "no buffer"},
};

class NebraSockArguments : public testing::TestWithParam<ArgumentCase> {};

TEST_P(NebraSockArguments, ThatCannotWorkThrowAndChangeNothing) {
    const ArgumentCase &c = GetParam();
    DataPort port;
    NEBRA::Sock sock;
    if (c.connect_first) connect_to(sock, port);
    // If the action throws nothing, sock_error_of gives an empty string, which contains none of
    // the expected texts, so the check fails.
    EXPECT_THAT(sock_error_of([&] { c.action(sock, port.port()); }), HasSubstr(c.expected));
    // Matters most for the setTimeout rows: a rejected value must not have been stored before the
    // check.
    EXPECT_EQ(sock.timeout(), NEBRA::Sock::DefaultTimeoutSeconds);
    // For rows that began unconnected, a normal connect must still work after the rejected call.
    // Both kinds then go through the same exchange.
    if (!c.connect_first) connect_to(sock, port);
    uint32_t word = 0;
    EXPECT_EQ(sock.sendAll(request_words.data(), 8), 8);  // connected and in step
    EXPECT_EQ(sock.recvAll(&word, 4), 4);
}

INSTANTIATE_TEST_SUITE_P(Cases, NebraSockArguments, testing::ValuesIn(kArgumentCases), test_support::CaseName());

// SockException has a const and a non-const what(). Which one is called depends on how the object
// is reached, so the test goes through a base reference, a non-const object and a const reference.
TEST(NebraSockException, BothWhatOverloadsGiveTheMessage) {
    try {
        throw NEBRA::SockException("peer closed");
    } catch (const std::exception &error) {  // standard handlers see the const override
        EXPECT_STREQ(error.what(), "peer closed");
    }
    NEBRA::SockException error("refused");
    EXPECT_STREQ(error.what(), "refused");  // the non-const member the test client calls
    // The cast makes the object const and so selects the const overload, which the line above does
    // not reach.
    EXPECT_STREQ(static_cast<const NEBRA::SockException &>(error).what(), "refused");
}

}  // namespace
