// regtool::BusConnection: one bus-control connection to one module, for every
// module access of the tool: raw reads and writes, `get` and `set`.
//
// Construction opens the connection (riltobcp_open) and sets its time-out;
// connect() connects it; the destructor disconnects and closes it on every
// path. Blocks of any size are split into transactions of at most 255 bytes,
// one after the other, stopping at the first that fails.
//
// Unlike the library, which hands back whatever the module sent, every reply
// is checked: a read reply must carry the whole block asked for, a write
// reply its whole header, and every reply's header must name the address and
// length of its request. Anything else is a failure, so the tool never shows
// or reports stale or foreign bytes. A failure of the system carries errno.
#ifndef TOOL_BUS_CONNECTION_H
#define TOOL_BUS_CONNECTION_H

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "riltobcp.h"
#include "riltobcp_protocol.h"

namespace regtool {

struct BusTarget {
    std::string ip_address;  // dotted IPv4
    uint16_t port = RILTOBCP_DEFAULT_PORT;
    float timeout_seconds = SOCK_DEFAULT_TIMEOUT;  // per reply
};

struct BusFailure {
    enum class Kind {
        open,           // no packet buffer
        connect,        // the socket could not be set up
        timeout,        // no reply within the time-out (status -2)
        socket,         // any other socket-layer failure (status -1); error_number says why
        not_sent,       // the request left with 0 bytes
        short_reply,    // a reply with fewer bytes than its request needs
        foreign_reply,  // a reply whose header names another address or length
    };
    Kind kind = Kind::socket;
    int status = 0;              // the library's result
    int error_number = 0;        // connect, socket: errno as the socket layer left it (0: none given)
    uint32_t address = 0;        // the failing transaction's first address
    int length = 0;              // and its byte count
    int reply_bytes = 0;         // short_reply: the reply's size, header included (-1: not known)
    int expected_bytes = 0;      // short_reply: the size the request needed
    uint32_t reply_address = 0;  // foreign_reply: what the reply's header said
    int reply_length = 0;
};

class BusConnection {
public:
    static constexpr int kMaxTransactionBytes = RILTOBCP_MAX_DATA_BYTES;

    explicit BusConnection(const BusTarget &target);
    ~BusConnection();

    BusConnection(const BusConnection &) = delete;
    BusConnection &operator=(const BusConnection &) = delete;

    // The one place where the tool sets up its connection to a module.
    std::optional<BusFailure> connect();

    // Reads out.size() bytes from address on; out is filled only on success.
    std::optional<BusFailure> read(uint32_t address, std::span<uint8_t> out);

    // Writes the bytes from address on.
    std::optional<BusFailure> write(uint32_t address, std::span<const uint8_t> bytes);

private:
    std::optional<BusFailure> read_transaction(uint32_t address, uint8_t *out, int length);
    std::optional<BusFailure> write_transaction(uint32_t address, const uint8_t *bytes, int length);
    std::optional<BusFailure> check_reply_header(uint32_t address, int length) const;

    std::string ip_address_;  // the connection keeps a pointer to this text
    riltobcp_header connection_{};
    int open_status_ = -1;
    bool connected_ = false;
};

// The kind of failure behind a negative library status and the errno left with it.
BusFailure::Kind failure_kind_of(int status);

}  // namespace regtool

#endif
