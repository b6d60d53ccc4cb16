// The POSIX socket layer against plain loopback peers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "sock.h"

namespace {

// Runs the socket layer's open, connect, read, write, disconnect and close calls against real
// kernel sockets on 127.0.0.1. A test binds a Peer first, because the port the kernel gives it is
// what sock_open needs. Apart from one sending thread, client and peer share a thread: the kernel
// queues what one side sends until the other asks for it. A peer.receive() must therefore follow a
// client write, or it would block for good.
char kLoopback[] = "127.0.0.1";

// A bound loopback socket standing in for a module.
struct Peer {
    explicit Peer(int type) : fd(socket(AF_INET, type | SOCK_CLOEXEC, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        socklen_t len = sizeof addr;
        // The bind asked for port 0, so the kernel chose a free one; only getsockname can tell
        // which.
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
        port = ntohs(addr.sin_port);
        // Once listening, the kernel completes handshakes by itself, so a client can connect
        // before accept is called on the same thread.
        if (type == SOCK_STREAM) listen(fd, 4);
    }
    ~Peer() { close(fd); }

    // Receives one datagram and remembers where it came from.
    std::string receive() {
        char buf[512];
        // recvfrom overwrites the length, so it is set back to the full size before each call.
        from_len = sizeof from;
        const ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &from_len);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }
    // Answers the sender of the last receive(), even if the client has since moved to another
    // port; the time-out test depends on that.
    void reply(const std::string &bytes) {
        sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&from), from_len);
    }

    int fd;
    int port = 0;
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
};

uint16_t local_port(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    return ntohs(addr.sin_port);
}

struct BadPeer {
    const char *name;
    const char *address;
    int port;
};

class SockOpenRefuses : public testing::TestWithParam<BadPeer> {};

TEST_P(SockOpenRefuses, WhatCannotBeAPeer) {
    std::string text = GetParam().address;
    sock_header sock;
    // Cleared so that the EINVAL below can only come from this sock_open.
    errno = 0;
    EXPECT_EQ(sock_open(&sock, text.data(), GetParam().port), SOCK_ERROR);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(sock.timeout, SOCK_DEFAULT_TIMEOUT);
    // A refused open must still leave the header fit for later calls: connects fail without
    // creating a descriptor, and close returns 0.
    EXPECT_EQ(sock_connect_udp(&sock), SOCK_ERROR);
    EXPECT_EQ(sock_connect_tcp(&sock), SOCK_ERROR);
    EXPECT_EQ(sock.sockfd, -1);
    EXPECT_EQ(sock_close(&sock), 0);
}

INSTANTIATE_TEST_SUITE_P(Peers, SockOpenRefuses,
                         testing::Values(BadPeer{"NotAnAddress", "module-7", 4660}, BadPeer{"Port0", "127.0.0.1", 0},
                                         // 70000 would wrap to 4464
                                         BadPeer{"PortAbove65535", "127.0.0.1", 70000},
                                         BadPeer{"NegativePort", "127.0.0.1", -1}),
                         [](const testing::TestParamInfo<BadPeer> &info) { return std::string(info.param.name); });

TEST(SockUnconnected, ReadsAndWritesFail) {
    sock_header sock;
    ASSERT_EQ(sock_open(&sock, kLoopback, 9), 0);
    char byte = 0;
    // A successful open is not enough for I/O: without a connect, both directions report
    // SOCK_ERROR rather than a time-out.
    EXPECT_EQ(sock_write(&sock, &byte, 1), SOCK_ERROR);
    EXPECT_EQ(sock_read(&sock, &byte, 1), SOCK_ERROR);
    sock_close(&sock);
}

class SockUdp : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(sock_open(&sock, kLoopback, peer.port), 0);
        sock.timeout = 0.2f;
        ASSERT_EQ(sock_connect_udp(&sock), 0);
    }
    void TearDown() override {
        sock_disconnect(&sock);
        sock_close(&sock);
        EXPECT_EQ(sock.sockfd, -1);
    }
    Peer peer{SOCK_DGRAM};
    sock_header sock;
};

TEST_F(SockUdp, OneDatagramEachWay) {
    EXPECT_EQ(sock_write(&sock, "ping", 4), 4);
    EXPECT_EQ(peer.receive(), "ping");
    peer.reply("pong!");
    char buf[16] = {};
    EXPECT_EQ(sock_read(&sock, buf, sizeof buf), 5);
    EXPECT_STREQ(buf, "pong!");
}

TEST_F(SockUdp, ReadAllRefusesAShortDatagramAndCutsALongOne) {
    sock_write_all(&sock, "q", 1);
    peer.receive();
    char buf[8];
    peer.reply("four");
    // The failed call still consumes the 4-byte datagram, so the next read starts on the 12-byte
    // one, which is cut to its first 8 bytes.
    EXPECT_EQ(sock_read_all(&sock, buf, 8), SOCK_ERROR);
    peer.reply("twelve bytes");
    EXPECT_EQ(sock_read_all(&sock, buf, 8), 8);
    EXPECT_EQ(std::string(buf, 8), "twelve b");
}

TEST_F(SockUdp, ATimeOutIsMinusTwoAndMovesToAFreshPort) {
    const int fd = sock.sockfd;
    const uint16_t before = local_port(fd);
    sock_write(&sock, "q", 1);
    peer.receive();
    char buf[8];
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sock_read(&sock, buf, sizeof buf), SOCK_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(190));
    EXPECT_EQ(sock.sockfd, fd) << "the descriptor number stays";
    // The number is unchanged but the local port differs, so a reply addressed to the old port can
    // no longer reach this descriptor.
    EXPECT_NE(local_port(fd), before);

    // The late reply goes to the old port; the next exchange sees only its own.
    peer.reply("late");
    EXPECT_EQ(sock_write(&sock, "q2", 2), 2);
    // Besides checking the request, this updates the peer's stored address to the new port;
    // without it "mine" would follow "late" to the old one.
    EXPECT_EQ(peer.receive(), "q2");
    peer.reply("mine");
    EXPECT_EQ(sock_read(&sock, buf, sizeof buf), 4);
    EXPECT_EQ(std::string(buf, 4), "mine");
}

TEST_F(SockUdp, ASendDiscardsWhatIsAlreadyWaiting) {
    sock_write(&sock, "q1", 2);
    peer.receive();
    peer.reply("reply-1");
    peer.reply("reply-1 again");
    char buf[32];
    EXPECT_EQ(sock_read(&sock, buf, sizeof buf), 7);
    // The duplicate waits in the queue; the next send throws it away.
    sock_write(&sock, "q2", 2);
    peer.receive();
    peer.reply("reply-2");
    // A leftover "reply-1 again" would give 13 here instead of 7.
    ASSERT_EQ(sock_read(&sock, buf, sizeof buf), 7);
    EXPECT_EQ(std::string(buf, 7), "reply-2");
}

TEST_F(SockUdp, TheTimeOutFieldIsReadAtEveryCall) {
    sock.timeout = 0.05f;
    char buf[4];
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sock_read(&sock, buf, sizeof buf), SOCK_TIMEOUT);
    const auto short_wait = std::chrono::steady_clock::now() - start;
    // The same descriptor now has to wait longer. A limit kept from the 0.05 s call, or from the
    // fixture's 0.2 s, would miss the 290 ms lower bound.
    sock.timeout = 0.3f;
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(sock_read(&sock, buf, sizeof buf), SOCK_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(290));
    EXPECT_GE(short_wait, std::chrono::milliseconds(45));
}

TEST(SockTcp, RefusedConnectIsMinusOne) {
    int port;
    {
        Peer closed(SOCK_STREAM);  // bound, then closed: nothing listens there
        port = closed.port;
    }
    sock_header sock;
    ASSERT_EQ(sock_open(&sock, kLoopback, port), 0);
    EXPECT_EQ(sock_connect_tcp(&sock), SOCK_ERROR);
    // A failed connect leaves no descriptor behind, so there is nothing to disconnect before the
    // close.
    EXPECT_EQ(sock.sockfd, -1);
    sock_close(&sock);
}

TEST(SockTcp, WholeTransfersTimeOutsAndAPeerThatCloses) {
    Peer listener(SOCK_STREAM);
    sock_header sock;
    ASSERT_EQ(sock_open(&sock, kLoopback, listener.port), 0);
    sock.timeout = 0.2f;
    ASSERT_EQ(sock_connect_tcp(&sock), 0);
    const int peer = accept(listener.fd, nullptr, nullptr);
    ASSERT_GE(peer, 0);

    EXPECT_EQ(sock_write_all(&sock, "abcdefgh", 8), 8);
    char got[8];
    ASSERT_EQ(recv(peer, got, 8, MSG_WAITALL), 8);

    // Data arriving in pieces is gathered by read_all.
    std::thread sender([&] {
        // TCP may deliver the two sends merged or apart; read_all must return 8 bytes either way.
        send(peer, "0123", 4, 0);
        send(peer, "4567", 4, 0);
    });
    char buf[8];
    EXPECT_EQ(sock_read_all(&sock, buf, 8), 8);
    sender.join();
    EXPECT_EQ(std::string(buf, 8), "01234567");

    // Nothing is pending, so this times out. Unlike the UDP case, the connection carries on: "xy"
    // below arrives over the same one.
    EXPECT_EQ(sock_read_all(&sock, buf, 8), SOCK_TIMEOUT);
    send(peer, "xy", 2, 0);
    close(peer);
    // The failing call has already taken "xy", which is why the plain read after it finds only the
    // end of the stream.
    EXPECT_EQ(sock_read_all(&sock, buf, 8), SOCK_ERROR) << "the peer closed after 2 of 8 bytes";
    EXPECT_EQ(sock_read(&sock, buf, 8), 0) << "a plain read reports the close as 0";
    sock_disconnect(&sock);
    sock_close(&sock);
}

}  // namespace
