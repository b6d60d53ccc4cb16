// Connection lifecycle against the scripted socket layer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "riltobcp.h"
#include "riltobcp_protocol.h"
#include "sock_mock.h"
#include "trace_capture.h"

namespace {

using testing::_;
using testing::InSequence;
using testing::Invoke;
using testing::Return;

// Drives open, connect, disconnect and close against SockMock, which returns a scripted status for
// each socket call. The tests check which statuses reach the caller, when the packet buffer
// exists, and which trace lines appear. Expected text is compared as a whole, so a missing, extra
// or reordered line fails. The last test runs one connection from open to close, with a read and a
// write between, at several values of the debug switch.
char kAddress[] = "127.0.0.1";

// Marks in the captured stdout where the socket layer was called, so the
// order of trace lines and socket calls shows.
int mark(const char *what) {
    // Goes through the same stdout that traced() captures, which is what places the mark among the
    // trace lines.
    std::printf("<%s>\n", what);
    return 0;
}

struct SockResult {
    const char *name;
    // What the scripted sock_open returns; riltobcp_open is expected to return 0 for each of them.
    int status;
};

class OpenWhateverTheSocketLayerDid : public testing::TestWithParam<SockResult> {};

TEST_P(OpenWhateverTheSocketLayerDid, HandsTheDescriptorAndEndpointOnAndReportsZero) {
    SockMock sock;
    riltobcp_header conn;
    EXPECT_CALL(sock, open(&conn.sock_udp_header, kAddress, RILTOBCP_DEFAULT_PORT)).WillOnce(Return(GetParam().status));
    EXPECT_EQ(riltobcp_open(&conn, kAddress, RILTOBCP_DEFAULT_PORT, 16), 0);
    // The packet buffer is there even when the socket open failed, so the caller has to call
    // riltobcp_close after a failed open too.
    ASSERT_NE(conn.packet, nullptr);
    EXPECT_CALL(sock, close(&conn.sock_udp_header)).WillOnce(Return(0));
    riltobcp_close(&conn);
    // Closing also resets the pointer, so a closed connection can be told from an open one.
    EXPECT_EQ(conn.packet, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Results, OpenWhateverTheSocketLayerDid,
                         testing::Values(SockResult{"Opened", 0}, SockResult{"Failed", SOCK_ERROR},
                                         SockResult{"TimedOut", SOCK_TIMEOUT}),
                         [](const testing::TestParamInfo<SockResult> &info) { return std::string(info.param.name); });

struct ConnectCase {
    const char *name;
    int status;
    const char *line;
};

class Connect : public testing::TestWithParam<ConnectCase> {};

// The status decides only the trace line and comes back unchanged: 7 counts as success and is
// returned as 7, -3 is traced as a failure and is returned as -3.
TEST_P(Connect, PassesTheStatusThroughAndNamesTheFailure) {
    const ConnectCase &c = GetParam();
    SockMock sock;
    // Never opened here, so riltobcp_connect must not depend on anything riltobcp_open sets up,
    // such as the packet buffer.
    riltobcp_header conn;
    EXPECT_CALL(sock, connect_udp(&conn.sock_udp_header)).WillOnce(Return(c.status));
    // Set from inside the lambda, because traced() returns the captured text and not the result of
    // the call.
    int result = 0;
    EXPECT_EQ(traced(1, [&] { result = riltobcp_connect(&conn); }), c.line);
    EXPECT_EQ(result, c.status);
}

// Zero and above share the success line, SOCK_TIMEOUT has a line of its own, and other negative
// values share the failure line.
INSTANTIATE_TEST_SUITE_P(Statuses, Connect,
                         testing::Values(ConnectCase{"Zero", 0, "riltobcp_connect: udp connection success\n"},
                                         ConnectCase{"Positive", 7, "riltobcp_connect: udp connection success\n"},
                                         ConnectCase{"TimeOut", SOCK_TIMEOUT, "riltobcp_connect:connection Timeout\n"},
                                         ConnectCase{"Failure", SOCK_ERROR, "riltobcp_connect:UDP fail\n"},
                                         ConnectCase{"OtherNegative", -3, "riltobcp_connect:UDP fail\n"}),
                         [](const testing::TestParamInfo<ConnectCase> &info) { return std::string(info.param.name); });

// The disconnect line is printed before its socket call, so its "success" says nothing about the
// outcome. Close prints one line on each side of its call. All three socket calls fail here and
// the text is still the success text.
TEST(Lifecycle, DisconnectAndCloseTraceAroundTheSocketCalls) {
    SockMock sock;
    riltobcp_header conn;
    {
        // Expectations created while this object lives must be met in the order written; the order
        // still holds after the block ends.
        InSequence order;
        EXPECT_CALL(sock, open(_, _, _)).WillOnce(Return(-1));
        EXPECT_CALL(sock, disconnect(&conn.sock_udp_header)).WillOnce(Invoke([](sock_header *) {
            mark("sock_disconnect");
            return -1;  // a failure changes nothing
        }));
        EXPECT_CALL(sock, close(&conn.sock_udp_header)).WillOnce(Invoke([](sock_header *) {
            mark("sock_close");
            return -1;
        }));
    }
    const std::string out = traced(1, [&] {
        riltobcp_open(&conn, kAddress, 4660, 0);
        riltobcp_disconnect(&conn);
        riltobcp_close(&conn);
    });
    EXPECT_EQ(out,
              "riltobcp_open:success\n"
              "riltobcp_disconnect:success\n"
              "<sock_disconnect>\n"
              "riltobcp_close:enter\n"
              "<sock_close>\n"
              "riltobcp_close:success\n");
}

struct Switch {
    const char *name;
    int debug;
};

class TraceSwitch : public testing::TestWithParam<Switch> {};

// The whole life of a connection, with every trace point, at several values
// of the switch.
TEST_P(TraceSwitch, GatesEveryLine) {
    // Bytes are dumped in hex, padded with a space to two columns, so 0x01 prints as " 1". The
    // read dumps the request and the reply, while the write adds only its success line.
    const std::string full =
        "riltobcp_open:success\n"
        "riltobcp_connect: udp connection success\n"
        "riltobcp_read_registers: write header:\n"
        "ff c0  1  0  0  0  0 20 \n"
        "sock_write_all is done...\n"
        "riltobcp_read_registers: read header: ff c0  1  0  0  0  0 20 \n"
        "riltobcp_udp_unpack: length=0  offsetAddress=20\n"
        "riltobcp_read_registers:success\n"
        "riltobcp_write_registers:success\n"
        "riltobcp_disconnect:success\n"
        "riltobcp_close:enter\n"
        "riltobcp_close:success\n";
    {
        const int debug = GetParam().debug;
        SockMock sock;
        riltobcp_header conn;
        EXPECT_CALL(sock, open(_, _, _)).WillOnce(Return(0));
        EXPECT_CALL(sock, connect_udp(_)).WillOnce(Return(0));
        // The read transaction uses write and read, the write transaction write_all and read_all.
        // With length 0 each of the four moves just the 8 header bytes.
        EXPECT_CALL(sock, write(_, _, 8)).WillOnce(Return(8));
        EXPECT_CALL(sock, read(_, _, 8)).WillOnce(FillReply(Bytes{0xFF, 0xC0, 0x01, 0, 0, 0, 0, 0x20}, 8));
        EXPECT_CALL(sock, write_all(_, _, 8)).WillOnce(Return(8));
        EXPECT_CALL(sock, read_all(_, _, 8)).WillOnce(FillReply(Bytes{0xFF, 0x80, 0x01, 0, 0, 0, 0, 0x20}, 8));
        EXPECT_CALL(sock, disconnect(_)).WillOnce(Return(0));
        EXPECT_CALL(sock, close(_)).WillOnce(Return(0));
        const std::string out = traced(debug, [&] {
            int retlen = -1;
            riltobcp_open(&conn, kAddress, 4660, 0);  // maxBuf 0: the caller means transactions of length 0
            riltobcp_connect(&conn);
            // A null data pointer is acceptable only because the length is 0. The scripted reply
            // also has a length field of 0, so nothing is copied.
            riltobcp_read_registers(&conn, 0x20, nullptr, 0, &retlen);
            riltobcp_write_registers(&conn, 0x20, nullptr, 0, &retlen);
            riltobcp_disconnect(&conn);
            riltobcp_close(&conn);
        });
        // Any value above 0 gives the same full text; there are no levels. Zero and negative
        // values give none.
        EXPECT_EQ(out, debug > 0 ? full : "");
    }
}

INSTANTIATE_TEST_SUITE_P(Values, TraceSwitch,
                         testing::Values(Switch{"Zero", 0}, Switch{"MinusOne", -1}, Switch{"MinusHundred", -100},
                                         Switch{"One", 1}, Switch{"Two", 2}, Switch{"Thousand", 1000}),
                         [](const testing::TestParamInfo<Switch> &info) { return std::string(info.param.name); });

}  // namespace
