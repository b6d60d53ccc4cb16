// Connection lifecycle against the scripted socket layer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "riltobcp.h"
#include "sock_mock.h"
#include "trace_capture.h"

namespace {

using testing::_;
using testing::InSequence;
using testing::Invoke;
using testing::Return;

char kAddress[] = "127.0.0.1";

// Marks in the captured stdout where the socket layer was called, so the
// order of trace lines and socket calls shows.
int mark(const char *what) {
    std::printf("<%s>\n", what);
    return 0;
}

TEST(Lifecycle, OpenHandsTheDescriptorAndEndpointToTheSocketLayer) {
    for (int sock_result : {0, -1, -2}) {
        SCOPED_TRACE(sock_result);
        SockMock sock;
        riltobcp_header conn;
        EXPECT_CALL(sock, open(&conn.sock_udp_header, kAddress, 4660)).WillOnce(Return(sock_result));
        EXPECT_EQ(riltobcp_open(&conn, kAddress, 4660, 16), 0) << "open reports 0 whatever the socket layer did";
        ASSERT_NE(conn.packet, nullptr);
        EXPECT_CALL(sock, close(&conn.sock_udp_header)).WillOnce(Return(0));
        riltobcp_close(&conn);
        EXPECT_EQ(conn.packet, nullptr);
    }
}

TEST(Lifecycle, ConnectPassesTheStatusThroughAndNamesTheFailure) {
    const struct {
        int status;
        const char *line;
    } cases[] = {
        {0, "riltobcp_connect: udp connection success\n"},
        {7, "riltobcp_connect: udp connection success\n"},
        {-2, "riltobcp_connect:connection Timeout\n"},
        {-1, "riltobcp_connect:UDP fail\n"},
        {-3, "riltobcp_connect:UDP fail\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.status);
        SockMock sock;
        riltobcp_header conn;
        EXPECT_CALL(sock, connect_udp(&conn.sock_udp_header)).WillOnce(Return(c.status));
        int result = 0;
        EXPECT_EQ(traced(1, [&] { result = riltobcp_connect(&conn); }), c.line);
        EXPECT_EQ(result, c.status);
    }
}

TEST(Lifecycle, DisconnectAndCloseTraceAroundTheSocketCalls) {
    SockMock sock;
    riltobcp_header conn;
    {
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

// The whole life of a connection, with every trace point, at several values
// of the switch.
TEST(Lifecycle, TraceSwitchGatesEveryLine) {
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
    for (int debug : {0, -1, -100, 1, 2, 1000}) {
        SCOPED_TRACE(debug);
        SockMock sock;
        riltobcp_header conn;
        EXPECT_CALL(sock, open(_, _, _)).WillOnce(Return(0));
        EXPECT_CALL(sock, connect_udp(_)).WillOnce(Return(0));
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
            riltobcp_read_registers(&conn, 0x20, nullptr, 0, &retlen);
            riltobcp_write_registers(&conn, 0x20, nullptr, 0, &retlen);
            riltobcp_disconnect(&conn);
            riltobcp_close(&conn);
        });
        EXPECT_EQ(out, debug > 0 ? full : "");
    }
}

}  // namespace
