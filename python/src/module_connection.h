// ModuleConnection: one bus-control connection to one module, with every
// reply checked, for the Python binding. No Python in here: the binding
// calls it with the interpreter lock released.
//
// Blocks of any size are split into transactions of at most 255 bytes, one
// after the other, each with its own time-out, stopping at the first that
// fails. Reads go straight into the caller's memory: no staging copy, so a
// failed read may leave the block partly filled.
//
// A reply is accepted only when it is whole (a read reply: the header and
// every byte asked for) and, with the echo check on, when its header names the
// request's address and length. Anything else is a Failure, never data. With
// the echo check on, the socket layer's reply match also passes over any
// datagram that does not repeat the request's header, so a stray reply is
// never seen here and the real one that follows still is.
//
// Threads: one call at a time; the binding serialises callers with a mutex.
#ifndef PYTHON_MODULE_CONNECTION_H
#define PYTHON_MODULE_CONNECTION_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "riltobcp.h"
#include "riltobcp_protocol.h"

namespace riltobcp_python {

struct Failure {
    enum class Kind {
        none,
        setup,          // the packet buffer or the socket could not be set up
        timeout,        // no reply within the time-out
        socket,         // any other failure of the socket layer; `error` is errno
        not_sent,       // the request left with 0 bytes
        short_reply,    // fewer bytes than a whole reply
        foreign_reply,  // a header naming another address or length
    };
    Kind kind = Kind::none;
    int error = 0;               // errno for timeout (ETIMEDOUT), socket, setup
    bool write = false;          // which transaction: a write, or a read
    uint32_t address = 0;        // the failing transaction's first address
    int length = 0;              // and its byte count
    int reply_bytes = -1;        // short_reply: the reply's size with its header, -1 unknown
    uint32_t reply_address = 0;  // foreign_reply: what the reply's header said
    int reply_length = 0;

    explicit operator bool() const { return kind != Kind::none; }
};

class ModuleConnection {
public:
    static constexpr int kMaxTransactionBytes = RILTOBCP_MAX_DATA_BYTES;

    // Records the module and opens and connects the UDP socket; failed()
    // says whether that worked. ip_address must be dotted IPv4, port 1..65535
    // and timeout_seconds positive and finite (the binding checks them).
    ModuleConnection(std::string ip_address, int port, float timeout_seconds, bool echo_check);
    ~ModuleConnection();

    ModuleConnection(const ModuleConnection &) = delete;
    ModuleConnection &operator=(const ModuleConnection &) = delete;

    const Failure &setup_failure() const { return setup_failure_; }

    // Reads `size` bytes from address on into out.
    Failure read(uint32_t address, uint8_t *out, std::size_t size);
    // Writes `size` bytes from address on.
    Failure write(uint32_t address, const uint8_t *bytes, std::size_t size);

    float timeout() const { return connection_.sock_udp_header.timeout; }
    void set_timeout(float seconds) { connection_.sock_udp_header.timeout = seconds; }
    bool echo_check() const { return echo_check_; }
    void set_echo_check(bool on) { echo_check_ = on; }

    bool is_open() const { return open_; }
    // Takes the socket down and releases the packet buffer; idempotent.
    void close();

private:
    Failure read_transaction(uint32_t address, uint8_t *out, int length);
    Failure write_transaction(uint32_t address, const uint8_t *bytes, int length);
    Failure check_reply_header(bool write, uint32_t address, int length) const;

    std::string ip_address_;  // the connection keeps a pointer to this text
    riltobcp_header connection_{};
    bool echo_check_ = true;
    bool open_ = false;
    bool connected_ = false;
    Failure setup_failure_;
};

}  // namespace riltobcp_python

#endif
