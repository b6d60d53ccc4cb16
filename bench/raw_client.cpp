/*
 * Builds request datagrams and exchanges each for one reply over a connected UDP socket. Both
 * builders share the eight-byte header, and the caller owns the request and reply buffers, so a
 * request can be built once and sent many times.
 */
#include "raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "riltobcp_protocol.h"

namespace bench {

namespace {

// The address goes out with its highest byte first, so 0x0200 becomes 00 00 02 00. The length has
// one byte, so it must lie within 0 to 255.
std::vector<uint8_t> request_header(uint8_t command, uint32_t address, int length) {
    return {RILTOBCP_TYPE,
            command,
            RILTOBCP_ID,
            static_cast<uint8_t>(length),
            static_cast<uint8_t>(address >> 24),
            static_cast<uint8_t>(address >> 16),
            static_cast<uint8_t>(address >> 8),
            static_cast<uint8_t>(address)};
}

}  // namespace

std::vector<uint8_t> bus_read_request(uint32_t address, int length) {
    return request_header(RILTOBCP_COMMAND_READ, address, length);
}

std::vector<uint8_t> bus_write_request(uint32_t address, int length, uint8_t fill) {
    std::vector<uint8_t> request = request_header(RILTOBCP_COMMAND_WRITE, address, length);
    request.resize(request.size() + static_cast<std::size_t>(length), fill);
    return request;
}

// Connecting a UDP socket sends nothing. It fixes the peer for send and recv, so connected_ does
// not show that anyone is listening.
RawClient::RawClient(uint16_t port) : socket_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ =
        socket_.valid() && ::connect(socket_.get(), reinterpret_cast<const sockaddr *>(&peer), sizeof peer) == 0;
}

bool RawClient::exchange(const std::vector<uint8_t> &request, std::vector<uint8_t> &reply, std::size_t expected_reply) {
    // A failed or short send returns before the receive, which would otherwise wait for a reply to
    // a request that never left whole.
    if (::send(socket_.get(), request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) return false;
    // The size of reply, not its capacity, bounds the receive. A longer datagram is cut to that
    // size, so reply must be larger than expected_reply for an oversized answer to be noticed.
    return ::recv(socket_.get(), reply.data(), reply.size(), 0) == static_cast<ssize_t>(expected_reply);
}

}  // namespace bench
