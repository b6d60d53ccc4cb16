// Calls that break the caller's side of the contract: a length the header
// cannot carry, and a maxBuf too small for the transaction. None may touch
// memory outside the packet buffer or the caller's buffers (a sanitised build
// sees any overrun); a length outside 0..255 is refused before anything is sent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include "riltobcp.h"
#include "riltobcp_protocol.h"
#include "sock_mock.h"

namespace {

using testing::_;
using testing::Return;

// Makes calls with arguments outside the agreed limits and checks that they stay contained. A
// length outside 0..255 must come back as SOCK_ERROR with errno set to EINVAL, before any socket
// call. A maxBuf that is too small must not matter: a 255-byte read and a 255-byte write still
// have to work in the connection's packet buffer. Each test opens a connection first and closes it
// at the end, which releases that buffer.
char kAddress[] = "127.0.0.1";
// A start value for retlen that none of the calls here would store, so an unwanted write to it
// shows.
constexpr int kUntouched = -77;

enum class Transaction { read, write };

struct BadLength {
    const char *name;
    Transaction transaction;
    int length;
};

class RefusedLength : public testing::TestWithParam<BadLength> {};

TEST_P(RefusedLength, IsMinusOneWithEinvalAndNothingSent) {
    SockMock sock;
    riltobcp_header conn;
    EXPECT_CALL(sock, open(_, _, _)).WillOnce(Return(0));
    // Opened with the largest maxBuf, so a refusal can only come from the length argument.
    riltobcp_open(&conn, kAddress, RILTOBCP_DEFAULT_PORT, RILTOBCP_MAX_DATA_BYTES);
    EXPECT_CALL(sock, write(_, _, _)).Times(0);
    EXPECT_CALL(sock, write_all(_, _, _)).Times(0);
    EXPECT_CALL(sock, read(_, _, _)).Times(0);
    EXPECT_CALL(sock, read_all(_, _, _)).Times(0);

    // Large enough for 256 bytes but not for INT_MAX, so the refusal has to come before the buffer
    // is used.
    std::vector<uint8_t> buffer(RILTOBCP_MAX_PACKET_BYTES + 1);
    int retlen = kUntouched;
    // Successful calls do not clear errno, so an old EINVAL could otherwise pass for the
    // library's.
    errno = 0;
    const int status = GetParam().transaction == Transaction::read
                           ? riltobcp_read_registers(&conn, 0x10, buffer.data(), GetParam().length, &retlen)
                           : riltobcp_write_registers(&conn, 0x10, buffer.data(), GetParam().length, &retlen);
    EXPECT_EQ(status, SOCK_ERROR);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(retlen, kUntouched);

    EXPECT_CALL(sock, close(_)).WillOnce(Return(0));
    riltobcp_close(&conn);
}

// 256 and -1 lie just outside the range. Cut to the one-byte length field they would go out as 0
// and 255, both valid lengths. Adding the 8 header bytes to INT_MAX would overflow an int, so the
// check has to precede that sum.
INSTANTIATE_TEST_SUITE_P(Lengths, RefusedLength,
                         testing::Values(BadLength{"Read256", Transaction::read, RILTOBCP_MAX_DATA_BYTES + 1},
                                         BadLength{"ReadMinus1", Transaction::read, -1},
                                         BadLength{"ReadIntMin", Transaction::read, INT_MIN},
                                         BadLength{"ReadIntMax", Transaction::read, INT_MAX},
                                         BadLength{"Write256", Transaction::write, RILTOBCP_MAX_DATA_BYTES + 1},
                                         BadLength{"WriteMinus1", Transaction::write, -1},
                                         BadLength{"WriteIntMax", Transaction::write, INT_MAX}),
                         [](const testing::TestParamInfo<BadLength> &info) { return std::string(info.param.name); });

struct SmallBuffer {
    const char *name;
    // Passed to riltobcp_open as maxBuf.
    int max_buf;
};

class TooSmallMaxBuf : public testing::TestWithParam<SmallBuffer> {};

// A full-size reply to a 255-byte read, and a 255-byte write, on a connection
// opened with a maxBuf below 255: both stay inside the packet buffer.
TEST_P(TooSmallMaxBuf, A255ByteTransactionStaysInsideThePacketBuffer) {
    SockMock sock;
    riltobcp_header conn;
    EXPECT_CALL(sock, open(_, _, _)).WillOnce(Return(0));
    riltobcp_open(&conn, kAddress, RILTOBCP_DEFAULT_PORT, GetParam().max_buf);
    ASSERT_NE(conn.packet, nullptr);

    // The filler also lands in the address field, which therefore does not match the request; the
    // read accepts the reply all the same.
    Bytes reply(RILTOBCP_MAX_PACKET_BYTES, 0x5C);
    reply[RILTOBCP_OFFSET_LENGTH] = RILTOBCP_MAX_DATA_BYTES;
    EXPECT_CALL(sock, write(_, _, RILTOBCP_HEADER_BYTES)).WillOnce(Return(RILTOBCP_HEADER_BYTES));
    // conn.packet is evaluated here, before the transaction, so the read must fill the buffer made
    // by riltobcp_open and not a replacement.
    EXPECT_CALL(sock, read(_, conn.packet, RILTOBCP_MAX_PACKET_BYTES))
        .WillOnce(FillReply(reply, RILTOBCP_MAX_PACKET_BYTES));
    // Exactly 255 bytes, so a sanitised build reports a copy that runs one byte over.
    std::vector<uint8_t> data(RILTOBCP_MAX_DATA_BYTES, 0);
    int retlen = kUntouched;
    EXPECT_EQ(riltobcp_read_registers(&conn, 0x10, data.data(), RILTOBCP_MAX_DATA_BYTES, &retlen),
              RILTOBCP_MAX_PACKET_BYTES);
    EXPECT_EQ(retlen, RILTOBCP_MAX_DATA_BYTES);
    // The last data byte, index 254, comes from packet index 262, the end of the largest packet.
    EXPECT_EQ(data.back(), 0x5C);

    Bytes request(RILTOBCP_MAX_PACKET_BYTES, 0x3A);
    EXPECT_CALL(sock, write_all(_, _, RILTOBCP_MAX_PACKET_BYTES)).WillOnce(Return(RILTOBCP_MAX_PACKET_BYTES));
    // An all-zero header as the reply: the write does not compare it with the request and returns
    // the 8 from read_all.
    EXPECT_CALL(sock, read_all(_, conn.packet, RILTOBCP_HEADER_BYTES))
        .WillOnce(FillReply(Bytes(RILTOBCP_HEADER_BYTES, 0), RILTOBCP_HEADER_BYTES));
    EXPECT_EQ(riltobcp_write_registers(&conn, 0x10, request.data(), RILTOBCP_MAX_DATA_BYTES, &retlen),
              RILTOBCP_HEADER_BYTES);

    EXPECT_CALL(sock, close(_)).WillOnce(Return(0));
    riltobcp_close(&conn);
}

// Buffers of 8 + maxBuf bytes would be 8 and 12 bytes for Zero and Four, far below the 263 needed
// here; the negative values are no usable size at all.
INSTANTIATE_TEST_SUITE_P(MaxBuf, TooSmallMaxBuf,
                         testing::Values(SmallBuffer{"Zero", 0}, SmallBuffer{"Four", 4}, SmallBuffer{"Minus1", -1},
                                         SmallBuffer{"IntMin", INT_MIN}),
                         [](const testing::TestParamInfo<SmallBuffer> &info) { return std::string(info.param.name); });

}  // namespace
