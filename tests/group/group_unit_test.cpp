// The group's logic on the scripted socket layer: what goes on the wire and in
// which order, blocks above 255 bytes, each transfer's own result and errno,
// the time-outs handed to the reads, and the transfers it refuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "riltobcp.h"
#include "riltobcp_group.h"
#include "riltobcp_protocol.h"
#include "sock_mock.h"

namespace {

using ::testing::_;
using ::testing::DoAll;
using ::testing::Invoke;
using ::testing::NiceMock;
using ::testing::Return;

constexpr float kGroupTimeout = 2.0f;
constexpr float kCallersTimeout = 7.0f;

// Every connection counts as ready at once.
int all_ready(sock_header *const *, int count, float, sock_readiness *entries) {
    for (int i = 0; i < count; ++i) entries[i].ready = 1;
    return count;
}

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

// A reply to a read: the header echoed and `length` bytes of `fill`.
Bytes read_reply(uint8_t length, uint32_t address, uint8_t fill) {
    Bytes reply = header(RILTOBCP_COMMAND_READ, length, address);
    reply.resize(reply.size() + length, fill);
    return reply;
}

class GroupLogic : public testing::Test {
protected:
    static constexpr int kModules = 3;

    GroupLogic() {
        ON_CALL(mock, wait_readable).WillByDefault(Invoke(all_ready));
        group = riltobcp_group_create(kModules, kGroupTimeout);
        for (int m = 0; m < kModules; ++m) {
            riltobcp_open(&conns[m], address, 4660 + m, RILTOBCP_MAX_DATA_BYTES);
            conns[m].sock_udp_header.timeout = kCallersTimeout;
            conns[m].sock_udp_header.sockfd = 10 + m;
            conns[m].sock_udp_header.port = 4660 + m;  // the mocked sock_open records nothing
            riltobcp_group_add(group, &conns[m]);
        }
    }
    ~GroupLogic() override {
        riltobcp_group_destroy(group);
        for (riltobcp_header &conn : conns) riltobcp_close(&conn);
    }

    sock_header *sock(int module) { return &conns[module].sock_udp_header; }

    NiceMock<SockMock> mock;
    char address[sizeof "127.0.0.1"] = "127.0.0.1";
    riltobcp_header conns[kModules]{};
    riltobcp_group *group = nullptr;
};

TEST_F(GroupLogic, EveryRequestLeavesBeforeAnyReplyIsReadAndBlocksFollowOnePerReply) {
    std::vector<uint8_t> read_data(600, 0xEE);
    std::vector<uint8_t> write_data(300);
    for (std::size_t i = 0; i < write_data.size(); ++i) write_data[i] = static_cast<uint8_t>(i);
    std::vector<std::string> calls;
    const auto wrote = [&](const char *what) {
        return [&calls, what](sock_header *s, Bytes, int len) {
            calls.push_back(std::string(what) + " " + std::to_string(s->port) + " " + std::to_string(len));
            return len;
        };
    };
    const auto read = [&](const char *what) {
        return [&calls, what](sock_header *s, void *, int len) {
            calls.push_back(std::string(what) + " " + std::to_string(s->port) + " " + std::to_string(len));
        };
    };
    // Module 0: a read of 600 bytes at 0x1000 in blocks of 255, 255 and 90.
    EXPECT_CALL(mock, write(sock(0), header(RILTOBCP_COMMAND_READ, 255, 0x1000), 8)).WillOnce(Invoke(wrote("send")));
    EXPECT_CALL(mock, write(sock(0), header(RILTOBCP_COMMAND_READ, 255, 0x10FF), 8)).WillOnce(Invoke(wrote("send")));
    EXPECT_CALL(mock, write(sock(0), header(RILTOBCP_COMMAND_READ, 90, 0x11FE), 8)).WillOnce(Invoke(wrote("send")));
    EXPECT_CALL(mock, read(sock(0), _, 263))
        .WillOnce(DoAll(Invoke(read("recv")), FillReply(read_reply(255, 0x1000, 0xA1), 263)))
        .WillOnce(DoAll(Invoke(read("recv")), FillReply(read_reply(255, 0x10FF, 0xA2), 263)));
    EXPECT_CALL(mock, read(sock(0), _, 98))
        .WillOnce(DoAll(Invoke(read("recv")), FillReply(read_reply(90, 0x11FE, 0xA3), 98)));
    // Module 2: a write of 300 bytes at 0x20 in blocks of 255 and 45, data and all.
    Bytes first = header(RILTOBCP_COMMAND_WRITE, 255, 0x20);
    first.insert(first.end(), write_data.begin(), write_data.begin() + 255);
    Bytes second = header(RILTOBCP_COMMAND_WRITE, 45, 0x11F);
    second.insert(second.end(), write_data.begin() + 255, write_data.end());
    EXPECT_CALL(mock, write_all(sock(2), first, 263)).WillOnce(Invoke(wrote("send_all")));
    EXPECT_CALL(mock, write_all(sock(2), second, 53)).WillOnce(Invoke(wrote("send_all")));
    EXPECT_CALL(mock, read_all(sock(2), _, 8))
        .Times(2)
        .WillRepeatedly(DoAll(Invoke(read("recv_all")), FillReply(header(RILTOBCP_COMMAND_WRITE, 0, 0), 8)));

    riltobcp_transfer transfers[] = {
        {2, RILTOBCP_COMMAND_WRITE, 0x20, write_data.data(), 300, -99, -99},
        {0, RILTOBCP_COMMAND_READ, 0x1000, read_data.data(), 600, -99, -99},
    };
    EXPECT_EQ(riltobcp_group_run(group, transfers, 2), 2);
    EXPECT_EQ(transfers[0].result, 16);  // two reply headers
    EXPECT_EQ(transfers[1].result, 263 + 263 + 98);
    EXPECT_EQ(transfers[0].error, 0);
    EXPECT_EQ(transfers[1].error, 0);
    EXPECT_EQ(std::vector<uint8_t>(read_data.begin(), read_data.begin() + 255), std::vector<uint8_t>(255, 0xA1));
    EXPECT_EQ(std::vector<uint8_t>(read_data.begin() + 255, read_data.begin() + 510), std::vector<uint8_t>(255, 0xA2));
    EXPECT_EQ(std::vector<uint8_t>(read_data.begin() + 510, read_data.end()), std::vector<uint8_t>(90, 0xA3));
    EXPECT_THAT(calls, testing::ElementsAre("send_all 4662 263", "send 4660 8",     // every first block out
                                            "recv_all 4662 8", "send_all 4662 53",  // then reply, next block
                                            "recv 4660 263", "send 4660 8", "recv_all 4662 8", "recv 4660 263",
                                            "send 4660 8", "recv 4660 98"));
    // The latest exchange stands in each connection's headers, as after a single call.
    EXPECT_EQ(conns[0].send_header.address, 0x11FEu);
    EXPECT_EQ(conns[0].recv_header.length, 90);
}

TEST_F(GroupLogic, EachTransferKeepsItsOwnResultAndErrno) {
    uint8_t buffers[3][4] = {};
    EXPECT_CALL(mock, write(_, _, 8)).WillRepeatedly(Return(8));
    EXPECT_CALL(mock, read(sock(0), _, 12)).WillOnce(Invoke([](sock_header *, void *, int) {
        errno = ECONNREFUSED;
        return SOCK_ERROR;
    }));
    EXPECT_CALL(mock, read(sock(1), _, 12)).WillOnce(Invoke([](sock_header *, void *, int) {
        errno = ETIMEDOUT;
        return SOCK_TIMEOUT;
    }));
    EXPECT_CALL(mock, read(sock(2), _, 12)).WillOnce(FillReply(read_reply(4, 0x10, 0x42), 12));
    riltobcp_transfer transfers[3];
    for (int m = 0; m < 3; ++m) transfers[m] = {m, RILTOBCP_COMMAND_READ, 0x10, buffers[m], 4, -99, -99};
    EXPECT_EQ(riltobcp_group_run(group, transfers, 3), 1);
    EXPECT_EQ(transfers[0].result, SOCK_ERROR);
    EXPECT_EQ(transfers[0].error, ECONNREFUSED);
    EXPECT_EQ(transfers[1].result, SOCK_TIMEOUT);
    EXPECT_EQ(transfers[1].error, 0);
    EXPECT_EQ(transfers[2].result, 12);
    EXPECT_EQ(buffers[2][3], 0x42);
    EXPECT_EQ(buffers[1][0], 0);  // nothing written where no reply came
}

TEST_F(GroupLogic, AFailedSendEndsItsTransferWithoutAReceive) {
    uint8_t data[4] = {1, 2, 3, 4};
    EXPECT_CALL(mock, write_all(sock(1), _, 12)).WillOnce(Invoke([](sock_header *, Bytes, int) {
        errno = EMSGSIZE;
        return SOCK_ERROR;
    }));
    EXPECT_CALL(mock, read_all(_, _, _)).Times(0);
    riltobcp_transfer transfer = {1, RILTOBCP_COMMAND_WRITE, 0x10, data, 4, -99, -99};
    EXPECT_EQ(riltobcp_group_run(group, &transfer, 1), 0);
    EXPECT_EQ(transfer.result, SOCK_ERROR);
    EXPECT_EQ(transfer.error, EMSGSIZE);
}

TEST_F(GroupLogic, ReadsWaitNoLongerThanTheSweepAndTheCallersTimeOutComesBack) {
    uint8_t buffers[2][4];
    std::vector<float> seen;
    EXPECT_CALL(mock, write(_, _, 8)).WillRepeatedly(Return(8));
    // Module 1's reply is in first; module 0, the last one left, is read without a wait on many.
    EXPECT_CALL(mock, wait_readable(_, 2, _, _))
        .WillOnce(Invoke([&](sock_header *const *, int, float t, sock_readiness *e) {
            seen.push_back(t);
            e[0].ready = 0;
            e[1].ready = 1;
            return 1;
        }));
    const auto timed_out = [&](sock_header *s, void *, int) {
        seen.push_back(s->timeout);
        return SOCK_TIMEOUT;
    };
    {
        testing::InSequence order;
        EXPECT_CALL(mock, read(sock(1), _, 12)).WillOnce(Invoke(timed_out));
        EXPECT_CALL(mock, read(sock(0), _, 12)).WillOnce(Invoke(timed_out));
    }
    riltobcp_transfer transfers[] = {{0, RILTOBCP_COMMAND_READ, 0x10, buffers[0], 4, -99, -99},
                                     {1, RILTOBCP_COMMAND_READ, 0x10, buffers[1], 4, -99, -99}};
    riltobcp_group_run(group, transfers, 2);
    ASSERT_EQ(seen.size(), 3u);
    for (const float timeout : seen) {
        EXPECT_GT(timeout, 0.0f);
        EXPECT_LE(timeout, kGroupTimeout);
    }
    EXPECT_EQ(sock(0)->timeout, kCallersTimeout);
    EXPECT_EQ(sock(1)->timeout, kCallersTimeout);
}

TEST_F(GroupLogic, AfterTheDeadlineEveryOneLeftIsReadOnceAndWaitsBriefly) {
    riltobcp_group_set_timeout(group, 0.01f);
    uint8_t buffers[3][4];
    std::vector<float> read_timeouts;
    EXPECT_CALL(mock, write(_, _, 8)).WillRepeatedly(Return(8));
    // Nothing ever becomes ready: the wait runs out.
    EXPECT_CALL(mock, wait_readable).WillRepeatedly(Return(0));
    EXPECT_CALL(mock, read(_, _, 12)).Times(3).WillRepeatedly(Invoke([&](sock_header *s, void *, int) {
        read_timeouts.push_back(s->timeout);
        return SOCK_TIMEOUT;
    }));
    riltobcp_transfer transfers[3];
    for (int m = 0; m < 3; ++m) transfers[m] = {m, RILTOBCP_COMMAND_READ, 0x10, buffers[m], 4, -99, -99};
    EXPECT_EQ(riltobcp_group_run(group, transfers, 3), 0);
    for (const riltobcp_transfer &t : transfers) EXPECT_EQ(t.result, SOCK_TIMEOUT);
    for (const float timeout : read_timeouts) EXPECT_LE(timeout, 0.0011f);
}

TEST_F(GroupLogic, NoBlockLeavesAfterTheDeadline) {
    riltobcp_group_set_timeout(group, 0.01f);
    std::vector<uint8_t> buffer(300, 0xEE);
    EXPECT_CALL(mock, write(sock(0), header(RILTOBCP_COMMAND_READ, 255, 0x10), 8)).WillOnce(Return(8));
    EXPECT_CALL(mock, write(sock(1), header(RILTOBCP_COMMAND_READ, 4, 0x10), 8)).WillOnce(Return(8));
    // Nothing is ready in time; then both replies are there for the last look.
    EXPECT_CALL(mock, wait_readable).WillRepeatedly(Return(0));
    EXPECT_CALL(mock, read(sock(0), _, 263)).WillOnce(FillReply(read_reply(255, 0x10, 0x5A), 263));
    EXPECT_CALL(mock, read(sock(1), _, 12)).WillOnce(FillReply(read_reply(4, 0x10, 0x5B), 12));
    uint8_t small[4];
    riltobcp_transfer transfers[] = {{0, RILTOBCP_COMMAND_READ, 0x10, buffer.data(), 300, -99, -99},
                                     {1, RILTOBCP_COMMAND_READ, 0x10, small, 4, -99, -99}};
    EXPECT_EQ(riltobcp_group_run(group, transfers, 2), 1);
    EXPECT_EQ(transfers[0].result, SOCK_TIMEOUT);  // its second block would have left too late
    EXPECT_EQ(transfers[1].result, 12);
    EXPECT_EQ(buffer[254], 0x5A);  // the first block is in
    EXPECT_EQ(buffer[255], 0xEE);
}

struct RefusedCase {
    const char *name;
    riltobcp_transfer transfer;
};

// Names the case in gtest's messages instead of dumping its bytes.
void PrintTo(const RefusedCase &c, std::ostream *os) { *os << c.name; }

class GroupRefuses : public GroupLogic, public testing::WithParamInterface<RefusedCase> {};

uint8_t refused_buffer[4];

TEST_P(GroupRefuses, TheBadTransferAloneWithEinval) {
    // Module 0's own read goes ahead beside the refused one.
    uint8_t good_buffer[4];
    EXPECT_CALL(mock, write(sock(0), _, 8)).WillOnce(Return(8));
    EXPECT_CALL(mock, read(sock(0), _, 12)).WillOnce(FillReply(read_reply(4, 0x10, 0x11), 12));
    riltobcp_transfer transfers[] = {{0, RILTOBCP_COMMAND_READ, 0x10, good_buffer, 4, -99, -99}, GetParam().transfer};
    EXPECT_EQ(riltobcp_group_run(group, transfers, 2), 1);
    EXPECT_EQ(transfers[0].result, 12);
    EXPECT_EQ(transfers[1].result, SOCK_ERROR);
    EXPECT_EQ(transfers[1].error, EINVAL);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GroupRefuses,
    testing::Values(RefusedCase{"module_beyond", {3, RILTOBCP_COMMAND_READ, 0, refused_buffer, 4, 0, 0}},
                    RefusedCase{"module_negative", {-1, RILTOBCP_COMMAND_READ, 0, refused_buffer, 4, 0, 0}},
                    RefusedCase{"module_named_twice", {0, RILTOBCP_COMMAND_READ, 0, refused_buffer, 4, 0, 0}},
                    RefusedCase{"other_command", {1, 0x40, 0, refused_buffer, 4, 0, 0}},
                    RefusedCase{"negative_length", {1, RILTOBCP_COMMAND_WRITE, 0, refused_buffer, -1, 0, 0}},
                    RefusedCase{"no_buffer", {1, RILTOBCP_COMMAND_READ, 0, nullptr, 4, 0, 0}}),
    [](const testing::TestParamInfo<RefusedCase> &info) { return std::string(info.param.name); });

TEST_F(GroupLogic, EmptyBlocksNeedNoBufferAndTheListMustFitTheGroup) {
    EXPECT_CALL(mock, write(sock(1), header(RILTOBCP_COMMAND_READ, 0, 0x10), 8)).WillOnce(Return(8));
    EXPECT_CALL(mock, read(sock(1), _, 8)).WillOnce(FillReply(read_reply(0, 0x10, 0), 8));
    riltobcp_transfer transfer = {1, RILTOBCP_COMMAND_READ, 0x10, nullptr, 0, -99, -99};
    EXPECT_EQ(riltobcp_group_run(group, &transfer, 1), 1);
    EXPECT_EQ(transfer.result, 8);

    riltobcp_transfer many[4] = {};
    errno = 0;
    EXPECT_EQ(riltobcp_group_run(group, many, 4), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(riltobcp_group_run(group, many, -1), -1);
    // A group that is full takes no more.
    EXPECT_EQ(riltobcp_group_add(group, &conns[0]), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(riltobcp_group_create(0, 1.0f), nullptr);
    EXPECT_EQ(riltobcp_group_create(1, 0.0f), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

}  // namespace
