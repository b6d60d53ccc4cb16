// psd_control_init / psd_control_exit on the real library and socket layer,
// against the in-process emulator on 127.0.0.1 (ephemeral ports only).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <numeric>
#include <stdexcept>
#include <vector>

#include "emulator.h"
#include "psdmodule.h"
#include "riltobcp_protocol.h"
#include "support/case_name.h"
#include "support/unique_fd.h"

namespace {

using test_support::PrintTo;
using testing::Each;
using testing::ElementsAre;

char kLoopback[] = "127.0.0.1";
constexpr int kDataBufferSize = 2056;
constexpr uint8_t kGarbage = 0xA5;

// A record as the caller hands it over: never cleared, full of noise.
psd_header garbage_record() {
    psd_header header;
    std::memset(&header, kGarbage, sizeof header);
    return header;
}

// A UDP socket bound to an ephemeral loopback port that never answers.
class SilentUdpPort {
public:
    SilentUdpPort() : socket_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        if (!socket_.valid()) throw std::runtime_error("socket");
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(socket_.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            ::getsockname(socket_.get(), reinterpret_cast<sockaddr *>(&address), &length) != 0)
            throw std::runtime_error("bind");
        port_ = ntohs(address.sin_port);
    }
    int port() const { return port_; }

private:
    test_support::UniqueFd socket_;
    int port_ = 0;
};

// A loopback port that was free a moment ago and has nothing bound now, so
// the host answers a datagram to it with "port unreachable".
int closed_udp_port() {
    SilentUdpPort reserved;
    return reserved.port();
}

void expect_released(const psd_header &header) {
    EXPECT_EQ(header.riltobcp_header.packet, nullptr);
    EXPECT_EQ(header.riltobcp_header.sock_udp_header.sockfd, -1);
    EXPECT_EQ(header.packet, nullptr);
    EXPECT_EQ(header.sock_tcp_header.sockfd, -1);
}

class PsdModule : public testing::Test {
protected:
    emu::Emulator emulator;
    psd_header header = garbage_record();
};

TEST_F(PsdModule, InitConnectsTheBusSoTransactionsRunOnTheRecord) {
    ASSERT_EQ(psd_control_init(&header, kLoopback, emulator.port(), kDataBufferSize), 0);

    // The data-port buffer: 2056 bytes, zeroed (AddressSanitizer checks the size).
    ASSERT_NE(header.packet, nullptr);
    EXPECT_THAT(std::vector<uint8_t>(header.packet, header.packet + kDataBufferSize), Each(0));
    // The data port is not opened.
    EXPECT_EQ(header.sock_tcp_header.sockfd, -1);

    uint8_t value[] = {0x01, 0x02, 0x03, 0x04};
    int retlen = -1;
    EXPECT_EQ(riltobcp_write_registers(&header.riltobcp_header, 0x10, value, 4, &retlen), 8);
    EXPECT_EQ(retlen, 4);
    EXPECT_THAT(emulator.peek(0x10, 4), ElementsAre(0x01, 0x02, 0x03, 0x04));

    uint8_t read_back[4] = {};
    EXPECT_EQ(riltobcp_read_registers(&header.riltobcp_header, 0x10, read_back, 4, &retlen), 12);
    EXPECT_THAT(read_back, ElementsAre(0x01, 0x02, 0x03, 0x04));

    psd_control_exit(&header);
    expect_released(header);
}

TEST_F(PsdModule, BusPacketBufferHoldsTheLargestTransaction) {
    // The caller's buffer size does not limit the bus: a full block fits.
    ASSERT_EQ(psd_control_init(&header, kLoopback, emulator.port(), 0), 0);
    EXPECT_EQ(header.packet, nullptr) << "buffer size 0 allocates no data-port buffer";

    constexpr int kFullBlock = RILTOBCP_MAX_DATA_BYTES;
    std::vector<uint8_t> block(kFullBlock);
    std::iota(block.begin(), block.end(), uint8_t{1});
    int retlen = -1;
    EXPECT_EQ(riltobcp_write_registers(&header.riltobcp_header, 0x100, block.data(), kFullBlock, &retlen),
              RILTOBCP_HEADER_BYTES);
    std::vector<uint8_t> read_back(kFullBlock, 0);
    EXPECT_EQ(riltobcp_read_registers(&header.riltobcp_header, 0x100, read_back.data(), kFullBlock, &retlen),
              RILTOBCP_HEADER_BYTES + kFullBlock);
    EXPECT_EQ(read_back, block);

    psd_control_exit(&header);
    expect_released(header);
}

TEST_F(PsdModule, ExitTwiceAndInitAgainOnTheSameRecord) {
    ASSERT_EQ(psd_control_init(&header, kLoopback, emulator.port(), kDataBufferSize), 0);
    psd_control_exit(&header);
    psd_control_exit(&header);  // holds nothing any more: releases nothing twice
    expect_released(header);

    ASSERT_EQ(psd_control_init(&header, kLoopback, emulator.port(), kDataBufferSize), 0);
    uint8_t value[] = {0x7E};
    int retlen = -1;
    EXPECT_EQ(riltobcp_write_registers(&header.riltobcp_header, 0x20, value, 1, &retlen), 8);
    EXPECT_THAT(emulator.peek(0x20, 1), ElementsAre(0x7E));
    psd_control_exit(&header);
    expect_released(header);
}

struct FailedInitCase {
    const char *name;
    const char *ip_address;
    int udp_port;
    int buffer_size;
};

const FailedInitCase kFailedInitCases[] = {
    {"address that is not dotted IPv4", "not-an-address", RILTOBCP_DEFAULT_PORT, kDataBufferSize},
    {"empty address", "", RILTOBCP_DEFAULT_PORT, kDataBufferSize},
    {"port above 65535", "127.0.0.1", 70000, kDataBufferSize},
    {"port 0", "127.0.0.1", 0, kDataBufferSize},
    {"negative port", "127.0.0.1", -1, kDataBufferSize},
    {"negative buffer size", "127.0.0.1", RILTOBCP_DEFAULT_PORT, -1},
};

class PsdModuleFailedInit : public testing::TestWithParam<FailedInitCase> {};

TEST_P(PsdModuleFailedInit, LeavesARecordThatExitReleasesHarmlessly) {
    const FailedInitCase &c = GetParam();
    // The garbage would be freed or closed by an init that did not reset it first.
    psd_header header = garbage_record();
    std::vector<char> ip_address(c.ip_address, c.ip_address + std::strlen(c.ip_address) + 1);
    EXPECT_EQ(psd_control_init(&header, ip_address.data(), c.udp_port, c.buffer_size), -1);
    expect_released(header);
    psd_control_exit(&header);
    psd_control_exit(&header);
    expect_released(header);
}

INSTANTIATE_TEST_SUITE_P(Cases, PsdModuleFailedInit, testing::ValuesIn(kFailedInitCases), test_support::CaseName());

TEST(PsdModuleUnanswered, AModuleThatNeverAnswersShowsInTheFirstTransaction) {
    // UDP has no handshake: init succeeds, the write times out.
    SilentUdpPort silent;
    psd_header header = garbage_record();
    ASSERT_EQ(psd_control_init(&header, kLoopback, silent.port(), kDataBufferSize), 0);
    header.riltobcp_header.sock_udp_header.timeout = 0.2f;  // the wait is certain; no need for the full second
    uint8_t value[] = {0x01};
    int retlen = -1;
    EXPECT_EQ(riltobcp_write_registers(&header.riltobcp_header, 0x10, value, 1, &retlen), SOCK_TIMEOUT);
    EXPECT_EQ(retlen, -1);
    psd_control_exit(&header);
    expect_released(header);
}

TEST(PsdModuleUnanswered, APortWithNothingBoundIsRefused) {
    psd_header header = garbage_record();
    ASSERT_EQ(psd_control_init(&header, kLoopback, closed_udp_port(), kDataBufferSize), 0);
    uint8_t value[] = {0x01};
    int retlen = -1;
    EXPECT_EQ(riltobcp_write_registers(&header.riltobcp_header, 0x10, value, 1, &retlen), -1);
    psd_control_exit(&header);
    expect_released(header);
}

}  // namespace
