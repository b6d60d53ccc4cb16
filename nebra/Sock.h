// NEBRA::Sock: one blocking TCP client connection with a time-out.
//
// Use: construct, connect(address, port), then any number of sendAll/recvAll.
// Lengths are in bytes; the buffers are the caller's and are only read or
// filled during the call.
//
// Results and errors:
//   - connect returns 0 once connected; sendAll/recvAll return `len` once all
//     `len` bytes have moved (0 for len 0, without touching the network).
//   - -2 (NEBRA::Sock::Timeout): the time-out ran out before the first byte
//     moved (for connect: before the connection was up). Nothing was
//     consumed, so the same call may simply be repeated on the same object.
//   - Everything else throws NEBRA::SockException: socket creation failure, an
//     address that is not dotted IPv4, a port outside 1..65535, a refused or
//     unreachable connect, a transfer on an object that is not connected
//     (never connected, refused, or only timed out), a peer that closes or
//     resets the connection, a null buffer or negative length, and a time-out
//     that strikes after part of the bytes moved (a repeat would put the
//     stream out of step, so it is fatal).
//
// Time-out: one limit for each whole call, default DefaultTimeoutSeconds,
// settable with setTimeout. Every connect but the first starts again on a
// fresh socket (closing any earlier connection), so repeating connect after
// -2 or a refusal is always safe.
//
// The destructor closes the connection. Not copyable; one thread at a time.
#ifndef NEBRA_SOCK_H
#define NEBRA_SOCK_H

#include <cstdint>
#include <string>

#include "SockException.h"

namespace NEBRA {

class Sock {
public:
    static constexpr int Timeout = -2;
    static constexpr double DefaultTimeoutSeconds = 3.0;

    // Creates the TCP socket; throws SockException if the system refuses one.
    Sock();
    ~Sock();
    Sock(const Sock &) = delete;
    Sock &operator=(const Sock &) = delete;

    // Limit for every later call, in seconds; must be positive and finite
    // (otherwise SockException, and the old value stays).
    void setTimeout(double seconds);
    double timeout() const { return timeout_seconds_; }

    // Connects to the dotted IPv4 `address` and `port`: 0, or -2 on time-out.
    int connect(std::string address, int port);

    // Writes the first `len` bytes at buf: len, or -2 if none could go out in time.
    int sendAll(const uint32_t *buf, int len) const;

    // Reads exactly `len` bytes into buf, in arrival order: len, or -2 if none came in time.
    int recvAll(uint32_t *buf, int len) const;

private:
    enum class State { Fresh, Attempted, Connected, Broken };

    void replaceSocket();
    void requireConnected(const char *operation, const void *buf, int len) const;

    int fd_ = -1;
    double timeout_seconds_ = DefaultTimeoutSeconds;
    mutable State state_ = State::Fresh;
    std::string peer_;  // "address:port" for messages
};

}  // namespace NEBRA

#endif  // NEBRA_SOCK_H
