// A plain connected UDP socket (to 127.0.0.1 unless told otherwise), for
// talking to the emulator without the library in between.
#ifndef TESTS_SUPPORT_UDP_TEST_CLIENT_H
#define TESTS_SUPPORT_UDP_TEST_CLIENT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

#include "riltobcp_protocol.h"
#include "support/unique_fd.h"

namespace test_support {

// Exchanges raw request and answer datagrams with one peer, so a test controls and sees every
// byte. The constructor connects the socket, after which sends need no address and the kernel
// passes on only datagrams from that peer. A test builds a datagram with read_request or
// write_request, both of which start from request_header, hands it to send, then calls receive or
// nothing_waiting. Failures in the constructor and in send throw, while receive answers with an
// empty optional.
class UdpTestClient {
public:
    explicit UdpTestClient(uint16_t port, const char *address = "127.0.0.1")
        : socket_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        if (!socket_.valid()) throw std::runtime_error("socket");
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(port);
        // inet_pton takes only a dotted address, so a host name such as "localhost" throws here.
        if (::inet_pton(AF_INET, address, &peer.sin_addr) != 1) throw std::runtime_error("address");
        if (::connect(socket_.get(), reinterpret_cast<sockaddr *>(&peer), sizeof peer) != 0)
            throw std::runtime_error("connect");
    }

    void send(std::span<const uint8_t> datagram) {
        if (::send(socket_.get(), datagram.data(), datagram.size(), 0) != static_cast<ssize_t>(datagram.size()))
            throw std::runtime_error("send");
    }

    // One datagram, or nothing when none came within the time-out.
    std::optional<std::vector<uint8_t>> receive(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        pollfd wait{socket_.get(), POLLIN, 0};
        if (::poll(&wait, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
        // Larger than any IPv4 UDP payload (65507 bytes), so recv cannot cut a datagram short.
        std::vector<uint8_t> datagram(65536);
        const ssize_t received = ::recv(socket_.get(), datagram.data(), datagram.size(), 0);
        // On a connected socket, an ICMP "port unreachable" surfaces here as an error, which can
        // end the wait before the time-out.
        if (received < 0) return std::nullopt;
        // An empty datagram becomes an empty vector, distinct from nullopt.
        datagram.resize(static_cast<std::size_t>(received));
        return datagram;
    }

    // True when no datagram is waiting right now.
    bool nothing_waiting() {
        pollfd wait{socket_.get(), POLLIN, 0};
        return ::poll(&wait, 1, 0) == 0;
    }

private:
    test_support::UniqueFd socket_;
};

// The 8-byte request header, address big-endian.
inline std::vector<uint8_t> request_header(uint8_t command, uint8_t id, uint8_t length, uint32_t address) {
    // An address of 0x01020304 goes out as 01 02 03 04.
    return {RILTOBCP_TYPE,
            command,
            id,
            length,
            static_cast<uint8_t>(address >> 24),
            static_cast<uint8_t>(address >> 16),
            static_cast<uint8_t>(address >> 8),
            static_cast<uint8_t>(address)};
}

inline std::vector<uint8_t> read_request(uint8_t id, uint8_t length, uint32_t address) {
    return request_header(RILTOBCP_COMMAND_READ, id, length, address);
}

inline std::vector<uint8_t> write_request(uint8_t id, uint32_t address, std::span<const uint8_t> data) {
    // The length field is one byte, so data may hold at most 255 bytes.
    auto datagram = request_header(RILTOBCP_COMMAND_WRITE, id, static_cast<uint8_t>(data.size()), address);
    datagram.insert(datagram.end(), data.begin(), data.end());
    return datagram;
}

}  // namespace test_support

#endif
