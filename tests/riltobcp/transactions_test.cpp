// Read and write transactions against the scripted socket layer: exact calls,
// bytes on the wire, results passed through, retlen and the trace text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "riltobcp.h"
#include "riltobcp_protocol.h"
#include "sock_mock.h"
#include "trace_capture.h"

namespace {

using testing::_;
using testing::ElementsAre;
using testing::InSequence;
using testing::Return;

// Runs register reads and writes on a connection that the fixture opens before each test and
// closes after it. A read sends an 8-byte header with write, fetches header and data with read,
// then copies data to the caller. A write sends header and data with one write_all and reads back
// a header with read_all. The mock checks the bytes sent and scripts the replies, and the tests
// then look at the return value, retlen, the stored headers, the caller's buffer and the trace.
char kAddress[] = "127.0.0.1";
// Differs from the data bytes in the scripted replies, so a position still holding it was not
// written.
constexpr uint8_t kUntouched = 0xEE;

// An opened connection on the scripted socket layer, with room for the
// largest transaction (maxBuf 255). Base is testing::Test, or
// testing::TestWithParam for a table of named cases.
template <typename Base>
class TransactionFixture : public Base {
protected:
    void SetUp() override {
        // The expectation has to be in place before riltobcp_open makes the call.
        EXPECT_CALL(sock, open(_, _, _)).WillOnce(Return(0));
        // A fatal failure in SetUp makes googletest skip the test body, so no transaction runs on
        // a connection that did not open.
        ASSERT_EQ(riltobcp_open(&conn, kAddress, RILTOBCP_DEFAULT_PORT, RILTOBCP_MAX_DATA_BYTES), 0);
        recv_buf.fill(kUntouched);
    }
    void TearDown() override {
        // Set here and not in SetUp, so it also holds after a test that clears the mock's
        // expectations midway.
        EXPECT_CALL(sock, close(_)).WillOnce(Return(0));
        riltobcp_close(&conn);
    }

    SockMock sock;
    riltobcp_header conn;
    // More than the 255 bytes a transaction can deliver, which leaves filled bytes behind the data
    // to check.
    std::array<uint8_t, 256 + 16> recv_buf;
    // No transaction here stores this value, so finding it afterwards means retlen was left alone.
    int retlen = -77;
};

using Transaction = TransactionFixture<testing::Test>;

// Works for any case struct with a name member; the names must be unique within a suite and made
// of characters googletest accepts.
template <typename Case>
std::string case_name(const testing::TestParamInfo<Case> &info) {
    return info.param.name;
}

TEST_F(Transaction, ReadSendsTheHeaderAndCopiesTheReply) {
    {
        InSequence order;
        EXPECT_CALL(sock, write(&conn.sock_udp_header, Bytes({0xFF, 0xC0, 0x01, 0x04, 0x00, 0x00, 0x00, 0x10}), 8))
            .WillOnce(Return(8));
        // Asks for 12 bytes, the 8-byte header plus the 4 data bytes requested, and receives them
        // in the connection's own packet buffer.
        EXPECT_CALL(sock, read(&conn.sock_udp_header, conn.packet, 12))
            .WillOnce(FillReply(Bytes({
                                    0xFF, 0xC0, 0x01, 0x04,  // [0:4) type, command, id, length
                                    0x00, 0x00, 0x00, 0x10,  // [4:8) address
                                    0xA1, 0xA2, 0xA3, 0xA4   // [8:12) data
                                }),
                                12));
    }
    // The return value counts the whole packet (12), while retlen counts data only (4).
    EXPECT_EQ(riltobcp_read_registers(&conn, 0x10, recv_buf.data(), 4, &retlen), 12);
    EXPECT_EQ(retlen, 4);
    // Takes one byte more than was asked for, to show that the copy stopped after four.
    EXPECT_THAT(std::vector<uint8_t>(recv_buf.begin(), recv_buf.begin() + 5),
                ElementsAre(0xA1, 0xA2, 0xA3, 0xA4, kUntouched));
    // Both stored headers hold the address in host order after the call.
    EXPECT_EQ(conn.recv_header.address, 0x10u);
    EXPECT_EQ(conn.send_header.address, 0x10u);
    EXPECT_EQ(conn.send_header.command, 0xC0);
}

struct ReadResult {
    const char *name;
    int result;
};

class ReadResults : public TransactionFixture<testing::TestWithParam<ReadResult>> {};

// The result is sock_read's, not length: a layer that counts otherwise is passed through.
TEST_P(ReadResults, AreWhatTheSocketLayerGave) {
    EXPECT_CALL(sock, write(_, _, 8)).WillOnce(Return(0));  // 0 from the send is not a failure for a read
    // Return alone puts nothing in the packet buffer, so only the count varies between cases. A
    // count of 300, above the 12 asked for, must still be passed through.
    EXPECT_CALL(sock, read(_, _, 12)).WillOnce(Return(GetParam().result));
    EXPECT_EQ(riltobcp_read_registers(&conn, 0x10, recv_buf.data(), 4, &retlen), GetParam().result);
    // retlen is the length asked for, even when the socket layer reported 0 bytes.
    EXPECT_EQ(retlen, 4);
}

INSTANTIATE_TEST_SUITE_P(Results, ReadResults,
                         testing::Values(ReadResult{"Zero", 0}, ReadResult{"HeaderOnly", 8}, ReadResult{"Whole", 12},
                                         ReadResult{"MoreThanAsked", 300}),
                         case_name<ReadResult>);

TEST_F(Transaction, ReadOfZeroBytes) {
    EXPECT_CALL(sock, write(_, Bytes({0xFF, 0xC0, 0x01, 0x00, 0x00, 0x00, 0x00, 0x40}), 8)).WillOnce(Return(8));
    // With no data requested, the read asks for the header alone.
    EXPECT_CALL(sock, read(_, _, 8)).WillOnce(FillReply(Bytes({0xFF, 0xC0, 0x01, 0x00, 0, 0, 0, 0x40}), 8));
    const std::string out =
        traced(1, [&] { EXPECT_EQ(riltobcp_read_registers(&conn, 0x40, recv_buf.data(), 0, &retlen), 8); });
    EXPECT_EQ(retlen, 0);
    // The caller's buffer must stay untouched even though a valid one was passed.
    EXPECT_EQ(recv_buf[0], kUntouched);
    EXPECT_THAT(out, testing::HasSubstr("riltobcp_read_registers: read header: ff c0  1  0  0  0  0 40 \n"));
}

// How many bytes reach recvBuf: the reply's length field, capped by what was
// asked and by what arrived behind the header.
struct CopyLimit {
    const char *name;
    // What the reply claims to carry, which need not match what was asked or what arrived.
    uint8_t length_field;
    // Used both as the size of the scripted reply and as the result of read; at most 12 here.
    int received;
    // The smallest of length_field, the 4 bytes asked for and received - 8, and never below 0.
    int expected_copied;
};

class ReadCopies : public TransactionFixture<testing::TestWithParam<CopyLimit>> {};

TEST_P(ReadCopies, NoMoreThanAskedOrArrived) {
    const CopyLimit &c = GetParam();
    Bytes reply = {0xFF, 0xC0, 0x01, c.length_field, 0, 0, 0, 0x10, 0xD1, 0xD2, 0xD3, 0xD4};
    // Cuts the 12-byte reply down to what arrived. With 3 bytes only FF C0 01 remain, so the
    // length field itself is missing.
    reply.resize(static_cast<size_t>(c.received));
    EXPECT_CALL(sock, write(_, _, 8)).WillOnce(Return(8));
    EXPECT_CALL(sock, read(_, _, 12)).WillOnce(FillReply(reply, c.received));
    EXPECT_EQ(riltobcp_read_registers(&conn, 0x10, recv_buf.data(), 4, &retlen), c.received);
    // Stays 4 even when fewer bytes were copied, so retlen does not tell the caller how much of
    // the buffer is new.
    EXPECT_EQ(retlen, 4);
    // Six positions: the four that were asked for and two behind them, which must never change.
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(recv_buf[i], i < c.expected_copied ? 0xD1 + i : kUntouched);
    }
}

// Length field 255 with 12 bytes received gives min(255, 4, 4) = 4 copied. Length field 4 with 10
// received gives min(4, 4, 2) = 2.
INSTANTIATE_TEST_SUITE_P(Replies, ReadCopies,
                         testing::Values(CopyLimit{"LengthField2Of4Asked", 2, 12, 2},
                                         CopyLimit{"LengthField255Of4Asked", 255, 12, 4},
                                         CopyLimit{"LengthField4OnlyTwoDataBytesArrived", 4, 10, 2},
                                         CopyLimit{"HeaderOnlyArrived", 4, 8, 0},
                                         // the length reads 0 from the cleared buffer
                                         CopyLimit{"ThreeBytesArrived", 4, 3, 0}),
                         case_name<CopyLimit>);

// The reply is not matched against the request: type, command, id and address all differ here and
// the read still succeeds. A caller who cares has to compare recv_header with send_header.
TEST_F(Transaction, ReadAcceptsAReplyForAnotherAddressOrCommand) {
    EXPECT_CALL(sock, write(_, _, 8)).WillOnce(Return(8));
    EXPECT_CALL(sock, read(_, _, 12))
        .WillOnce(FillReply(Bytes({0x11, 0x80, 0x07, 0x04, 0x12, 0x34, 0x56, 0x78, 1, 2, 3, 4}), 12));
    EXPECT_EQ(riltobcp_read_registers(&conn, 0x10, recv_buf.data(), 4, &retlen), 12);
    uint8_t type, command, id, length;
    uint32_t address;
    riltobcp_extract_header(&conn.recv_header, &type, &command, &id, &length, &address);
    EXPECT_EQ(type, 0x11);
    EXPECT_EQ(command, 0x80);
    EXPECT_EQ(id, 0x07);
    EXPECT_EQ(length, 4);
    EXPECT_EQ(address, 0x12345678u);
}

TEST_F(Transaction, ReadFailuresEndAtOnce) {
    // sock_write fails: nothing is read.
    EXPECT_CALL(sock, write(_, _, 8)).WillOnce(Return(-1));
    EXPECT_CALL(sock, read(_, _, _)).Times(0);
    // The request is dumped before it is sent, so a failed send still leaves that dump; the "is
    // done" line appears only after the send went through.
    EXPECT_EQ(traced(1, [&] { EXPECT_EQ(riltobcp_read_registers(&conn, 0x10, recv_buf.data(), 4, &retlen), -1); }),
              "riltobcp_read_registers: write header:\nff c0  1  4  0  0  0 10 \n");
    // Settles the first half's expectations, including the one that nothing is read, before the
    // second half expects a read.
    testing::Mock::VerifyAndClearExpectations(&sock);

    // sock_read times out: -2, retlen and recv_header untouched, trace stops there.
    conn.recv_header = bcp_header{1, 2, 3, 4, 5};
    EXPECT_CALL(sock, write(_, _, 8)).WillOnce(Return(8));
    EXPECT_CALL(sock, read(_, _, 12)).WillOnce(Return(-2));
    EXPECT_EQ(traced(1, [&] { EXPECT_EQ(riltobcp_read_registers(&conn, 0x10, recv_buf.data(), 4, &retlen), -2); }),
              "riltobcp_read_registers: write header:\nff c0  1  4  0  0  0 10 \nsock_write_all is done...\n");
    // Still the fixture's start value, so neither of the two failures stored a length.
    EXPECT_EQ(retlen, -77);
    EXPECT_EQ(conn.recv_header.address, 5u);
    EXPECT_EQ(recv_buf[0], kUntouched);
}

TEST_F(Transaction, ReadTraceText) {
    EXPECT_CALL(sock, write(_, _, 8)).WillOnce(Return(8));
    // A short reply: the buffer was cleared, so what did not arrive dumps as 0.
    EXPECT_CALL(sock, read(_, _, 12))
        .WillOnce(FillReply(Bytes({0xFF, 0xC0, 0x01, 0x04, 0, 0, 0, 0x10, 0x0A, 0xBC}), 10));
    // The reply dump covers the 12 bytes asked for, not the 10 that arrived: 0A and BC print as "
    // a bc", and the two missing bytes as " 0  0".
    EXPECT_EQ(traced(1, [&] { riltobcp_read_registers(&conn, 0x10, recv_buf.data(), 4, &retlen); }),
              "riltobcp_read_registers: write header:\n"
              "ff c0  1  4  0  0  0 10 \n"
              "sock_write_all is done...\n"
              "riltobcp_read_registers: read header: ff c0  1  4  0  0  0 10  a bc  0  0 \n"
              "riltobcp_udp_unpack: length=4  offsetAddress=10\n"
              "riltobcp_read_registers:success\n");
}

TEST_F(Transaction, WriteSendsHeaderAndDataThenReadsTheReplyHeader) {
    uint8_t data[] = {0x01, 0x02, 0x03, 0x04};
    {
        InSequence order;
        // Header and data have to go out in a single call, as one 12-byte packet.
        EXPECT_CALL(sock, write_all(&conn.sock_udp_header,
                                    Bytes({
                                        0xFF, 0x80, 0x01, 0x04,  // [0:4) type, command: write, id, length
                                        0x00, 0x00, 0x00, 0x10,  // [4:8) address
                                        0x01, 0x02, 0x03, 0x04   // [8:12) data
                                    }),
                                    12))
            .WillOnce(Return(12));
        // Only a header is read back, although its length field says 4. The scripted result of 5
        // matches neither the 8 bytes requested nor the 12 sent, so returning either of those by
        // mistake would show.
        EXPECT_CALL(sock, read_all(&conn.sock_udp_header, conn.packet, 8))
            .WillOnce(FillReply(Bytes({0xFF, 0x80, 0x01, 0x04, 0x00, 0x00, 0x00, 0x10}), 5));
    }
    const std::string out = traced(
        1, [&] { EXPECT_EQ(riltobcp_write_registers(&conn, 0x10, data, 4, &retlen), 5) << "read_all's result"; });
    // Unlike the read, a write dumps neither header; a successful one traces this single line.
    EXPECT_EQ(out, "riltobcp_write_registers:success\n");
    // The number of data bytes asked for, independent of the 5 returned.
    EXPECT_EQ(retlen, 4);
    EXPECT_EQ(conn.recv_header.command, 0x80);
    EXPECT_EQ(conn.recv_header.address, 0x10u);
}

TEST_F(Transaction, WriteOfZeroBytesSendsTheHeaderAlone) {
    // Nothing follows the header, so the null data pointer is never needed.
    EXPECT_CALL(sock, write_all(_, Bytes({0xFF, 0x80, 0x01, 0x00, 0x00, 0x00, 0x01, 0x23}), 8)).WillOnce(Return(8));
    EXPECT_CALL(sock, read_all(_, _, 8)).WillOnce(Return(8));
    EXPECT_EQ(riltobcp_write_registers(&conn, 0x123, nullptr, 0, &retlen), 8);
    EXPECT_EQ(retlen, 0);
}

struct EarlyEnd {
    const char *name;
    int write_all_result;
    int read_all_result;  // only when the reply is read
    int expected;
    // False when the send already ended the transaction; the test then forbids read_all
    // altogether.
    bool reads_reply;
};

class WriteEndsEarly : public TransactionFixture<testing::TestWithParam<EarlyEnd>> {};

// A write stops when the send returns 0, whereas a read carries on after a 0 from its send. In
// each case the caller gets the result of the call that ended it.
TEST_P(WriteEndsEarly, OnASendOfZeroOrAFailure) {
    const EarlyEnd &c = GetParam();
    uint8_t data[] = {1, 2, 3, 4};
    EXPECT_CALL(sock, write_all(_, _, 12)).WillOnce(Return(c.write_all_result));
    if (c.reads_reply)
        EXPECT_CALL(sock, read_all(_, _, 8)).WillOnce(Return(c.read_all_result));
    else
        EXPECT_CALL(sock, read_all(_, _, _)).Times(0);
    const std::string out =
        traced(1, [&] { EXPECT_EQ(riltobcp_write_registers(&conn, 0x10, data, 4, &retlen), c.expected); });
    // The switch is on, yet an early end of a write prints nothing, so the return value is the
    // only sign of it.
    EXPECT_EQ(out, "");
    EXPECT_EQ(retlen, -77);
}

// The first three rows end at the send, so their read_all_result is never used. The last two send
// all 12 bytes and return the status of the failed reply, not 12.
INSTANTIATE_TEST_SUITE_P(Outcomes, WriteEndsEarly,
                         testing::Values(EarlyEnd{"SendMovedZeroBytes", 0, 0, 0, false},
                                         EarlyEnd{"SendFailed", SOCK_ERROR, 0, SOCK_ERROR, false},
                                         EarlyEnd{"SendTimedOut", SOCK_TIMEOUT, 0, SOCK_TIMEOUT, false},
                                         EarlyEnd{"ReplyTimedOut", 12, SOCK_TIMEOUT, SOCK_TIMEOUT, true},
                                         EarlyEnd{"ReplyFailed", 12, SOCK_ERROR, SOCK_ERROR, true}),
                         case_name<EarlyEnd>);

}  // namespace
