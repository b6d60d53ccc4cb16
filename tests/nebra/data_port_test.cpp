// The emulated data port's own promises, seen through NEBRA::Sock: the
// default pattern, one client after another, the stall before the count, a
// clean stop with a client held or not reading, and its set-up errors.
#include "data_port.h"

#include <arpa/inet.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "Sock.h"
#include "data_port_client.h"

namespace {

using emu::DataPort;
using emu::DataPortFault;
using nebra_test::request_words;
using nebra_test::sock_error_of;
using namespace std::chrono_literals;

constexpr auto await_limit = 10s;

TEST(DataPort, DefaultAnswerIs500WordsCountingUpBigEndian) {
    DataPort port;
    EXPECT_NE(port.port(), 0);
    NEBRA::Sock sock;
    ASSERT_EQ(sock.connect("127.0.0.1", port.port()), 0);
    ASSERT_EQ(sock.sendAll(request_words.data(), 8), 8);
    uint32_t count_word = 0;
    ASSERT_EQ(sock.recvAll(&count_word, 4), 4);
    ASSERT_EQ(ntohl(count_word), DataPort::kDefaultDataWords);
    std::array<uint8_t, 1000> data{};
    ASSERT_EQ(sock.recvAll(reinterpret_cast<uint32_t *>(data.data()), 1000), 1000);
    for (unsigned word = 0; word < 500; ++word) {
        ASSERT_EQ(data[2 * word], word >> 8) << "word " << word;
        ASSERT_EQ(data[2 * word + 1], word & 0xFF) << "word " << word;
    }
}

TEST(DataPort, ServesOneClientAfterAnother) {
    DataPort port;
    port.set_data_words(2);
    for (int client = 0; client < 3; ++client) {
        SCOPED_TRACE("client " + std::to_string(client));
        NEBRA::Sock sock;
        ASSERT_EQ(sock.connect("127.0.0.1", port.port()), 0);
        ASSERT_EQ(sock.sendAll(request_words.data(), 8), 8);
        std::array<uint32_t, 2> answer{};  // count word and two data words
        ASSERT_EQ(sock.recvAll(answer.data(), 8), 8);
        EXPECT_EQ(ntohl(answer[0]), 2u);
    }  // each client closes as it goes; the port returns to accept()
    ASSERT_TRUE(port.wait_for_requests(3, await_limit));
    EXPECT_EQ(port.connections_accepted(), 3u);
}

TEST(DataPort, StallBeforeTheCountSendsNothing) {
    DataPort port;
    port.set_fault(DataPortFault::stall_before_count);
    NEBRA::Sock sock;
    ASSERT_EQ(sock.connect("127.0.0.1", port.port()), 0);
    ASSERT_EQ(sock.sendAll(request_words.data(), 8), 8);
    ASSERT_TRUE(port.wait_for_answers(1, await_limit));  // the hold has begun
    sock.setTimeout(0.2);
    uint32_t count_word = 0;
    EXPECT_EQ(sock.recvAll(&count_word, 4), NEBRA::Sock::Timeout);
    EXPECT_EQ(port.requests().size(), 1u);
}

TEST(DataPort, StopsWhileHoldingAClientAndClosesItsConnection) {
    auto port = std::make_unique<DataPort>();
    port->set_fault(DataPortFault::stall_before_count);
    NEBRA::Sock sock;
    ASSERT_EQ(sock.connect("127.0.0.1", port->port()), 0);
    ASSERT_EQ(sock.sendAll(request_words.data(), 8), 8);
    ASSERT_TRUE(port->wait_for_answers(1, await_limit));  // the hold has begun

    port->stop();
    uint32_t count_word = 0;
    EXPECT_THAT(sock_error_of([&] { sock.recvAll(&count_word, 4); }), testing::HasSubstr("closed the connection"));
    port.reset();  // stop() again, from the destructor: nothing left to do
}

TEST(DataPort, StopsWhileSendingToAClientThatDoesNotRead) {
    DataPort port;
    port.set_data_words(64u << 20);  // 128 MiB: far more than the socket buffers hold
    NEBRA::Sock sock;
    ASSERT_EQ(sock.connect("127.0.0.1", port.port()), 0);
    ASSERT_EQ(sock.sendAll(request_words.data(), 8), 8);
    ASSERT_TRUE(port.wait_for_requests(1, await_limit));
    port.stop();  // returns although the send is blocked on the full connection
    EXPECT_EQ(port.requests().size(), 1u);
}

TEST(DataPort, SetUpErrorsThrow) {
    EXPECT_THROW(DataPort({.bind_address = "localhost"}), std::invalid_argument);
    // 192.0.2.1 (a documentation address) is on no interface here: bind fails, nothing is sent.
    EXPECT_THROW(DataPort({.bind_address = "192.0.2.1"}), std::system_error);
    DataPort first;
    EXPECT_THROW(DataPort({.port = first.port()}), std::system_error);  // the port is taken
}

}  // namespace
