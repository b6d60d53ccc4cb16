/*
 * Runs a TCP client over a non-blocking socket, so that each call is bounded by a single deadline
 * and not by the kernel's own limits. connect and the two transfer loops try the system call first
 * and fall back on wait_ready, which polls for the time still left. A shared state records how far
 * the connection got: transfers run only while it is Connected, and a connect from any state but
 * Fresh first swaps in a new socket.
 */
#include "Sock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>

namespace NEBRA {
namespace {

using Clock = std::chrono::steady_clock;

std::string system_error_text(int error) { return std::strerror(error); }

[[noreturn]] void fail(const std::string &message) { throw SockException(message); }

// Uses the steady clock, so a change of the wall-clock time neither stretches nor shortens a wait.
Clock::time_point deadline_after(double seconds) {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// The one wait of the class: blocks until `fd` is ready for `events` or the
// deadline passes. Returns false on time-out; throws on a poll failure.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        // Rounds up: with 0.4 ms left this gives 1 and polls once more, where truncation would
        // give 0 and report the time-out early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd entry{fd, events, 0};
        // The cap keeps the value within poll's int argument. If a capped poll runs out, or a
        // signal interrupts it, the loop measures the remaining time again.
        const int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
        if (ready > 0) return true;  // also for POLLERR/POLLHUP: the next call tells which
        if (ready < 0 && errno != EINTR) fail("poll failed: " + system_error_text(errno));
    }
}

int open_tcp_socket() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) fail("cannot create a TCP socket: " + system_error_text(errno));
    return fd;
}

}  // namespace

Sock::Sock() : fd_(open_tcp_socket()) {}

Sock::~Sock() {
    if (fd_ >= 0) ::close(fd_);
}

void Sock::setTimeout(double seconds) {
    // The negated comparison also rejects NaN, which compares false with everything.
    if (!(seconds > 0) || !std::isfinite(seconds))
        fail("time-out must be a positive number of seconds, not " + std::to_string(seconds));
    timeout_seconds_ = seconds;
}

void Sock::replaceSocket() {
    // Opened before the old descriptor is closed: if this throws, fd_ still names an open socket
    // for the destructor to close.
    const int fresh = open_tcp_socket();
    ::close(fd_);
    fd_ = fresh;
    state_ = State::Fresh;
}

int Sock::connect(std::string address, int port) {
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    if (::inet_pton(AF_INET, address.c_str(), &peer.sin_addr) != 1)
        fail("connect: \"" + address + "\" is not an IPv4 address");
    if (port < 1 || port > 65535) fail("connect: port " + std::to_string(port) + " is out of range");
    peer.sin_port = htons(static_cast<uint16_t>(port));

    // A socket whose connect was tried once cannot be connected again; start over.
    if (state_ != State::Fresh) replaceSocket();
    peer_ = address + ":" + std::to_string(port);
    // Set before the outcome is known, so every exit below except the two successes leaves a state
    // that refuses transfers and makes the next connect replace the socket.
    state_ = State::Attempted;

    const auto deadline = deadline_after(timeout_seconds_);
    if (::connect(fd_, reinterpret_cast<const sockaddr *>(&peer), sizeof peer) == 0) {
        state_ = State::Connected;
        return 0;
    }
    // After either of these errors the connection attempt goes on in the background, so its
    // outcome is awaited below.
    if (errno != EINPROGRESS && errno != EINTR) fail("connect to " + peer_ + " failed: " + system_error_text(errno));
    if (!wait_ready(fd_, POLLOUT, deadline)) return Timeout;

    int error = 0;
    socklen_t error_size = sizeof error;
    // Writable only means the attempt has ended; SO_ERROR tells whether it succeeded (0) or why it
    // failed.
    if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &error_size) != 0) error = errno;
    if (error == 0) {
        state_ = State::Connected;
        return 0;
    }
    if (error == ETIMEDOUT) return Timeout;  // the kernel gave up first: same meaning
    if (error == ECONNREFUSED) fail("connect to " + peer_ + " refused: " + system_error_text(error));
    fail("connect to " + peer_ + " failed: " + system_error_text(error));
}

void Sock::requireConnected(const char *operation, const void *buf, int len) const {
    switch (state_) {
    case State::Connected: break;
    case State::Fresh: fail(std::string(operation) + " before connect");
    case State::Attempted: fail(std::string(operation) + ": the connection to " + peer_ + " never came up");
    case State::Broken: fail(std::string(operation) + ": the connection to " + peer_ + " has already failed");
    }
    // Tested after the state, so even a transfer of length 0 throws when not connected.
    if (len < 0) fail(std::string(operation) + ": negative length " + std::to_string(len));
    if (buf == nullptr && len > 0) fail(std::string(operation) + ": no buffer");
}

int Sock::sendAll(const uint32_t *buf, int len) const {
    requireConnected("sendAll", buf, len);
    const auto *bytes = reinterpret_cast<const char *>(buf);
    const auto deadline = deadline_after(timeout_seconds_);
    int sent = 0;
    while (sent < len) {
        // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE,
        // which by default ends the process. A send may take only part: with len 8 and 5 bytes
        // accepted, the next round offers 3 from offset 5.
        const ssize_t moved = ::send(fd_, bytes + sent, static_cast<size_t>(len - sent), MSG_NOSIGNAL);
        if (moved > 0) {
            sent += static_cast<int>(moved);
            continue;
        }
        if (moved < 0 && errno == EINTR) continue;
        if (moved < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            state_ = State::Broken;
            fail("sendAll to " + peer_ + " failed after " + std::to_string(sent) + " of " + std::to_string(len) +
                 " bytes: " + system_error_text(errno));
        }
        if (wait_ready(fd_, POLLOUT, deadline)) continue;
        // The state stays Connected here, which is what lets the caller repeat the call.
        if (sent == 0) return Timeout;
        state_ = State::Broken;
        fail("sendAll to " + peer_ + " timed out after " + std::to_string(sent) + " of " + std::to_string(len) +
             " bytes");
    }
    return len;
}

int Sock::recvAll(uint32_t *buf, int len) const {
    requireConnected("recvAll", buf, len);
    auto *bytes = reinterpret_cast<char *>(buf);
    const auto deadline = deadline_after(timeout_seconds_);
    int received = 0;
    while (received < len) {
        const ssize_t moved = ::recv(fd_, bytes + received, static_cast<size_t>(len - received), 0);
        if (moved > 0) {
            received += static_cast<int>(moved);
            continue;
        }
        // The loop always asks for at least one byte, so 0 can only mean that the peer ended its
        // stream.
        if (moved == 0) {
            state_ = State::Broken;
            fail("recvAll: " + peer_ + " closed the connection after " + std::to_string(received) + " of " +
                 std::to_string(len) + " bytes");
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            state_ = State::Broken;
            fail("recvAll from " + peer_ + " failed after " + std::to_string(received) + " of " + std::to_string(len) +
                 " bytes: " + system_error_text(errno));
        }
        if (wait_ready(fd_, POLLIN, deadline)) continue;
        if (received == 0) return Timeout;
        state_ = State::Broken;
        fail("recvAll from " + peer_ + " timed out after " + std::to_string(received) + " of " + std::to_string(len) +
             " bytes");
    }
    return len;
}

}  // namespace NEBRA
