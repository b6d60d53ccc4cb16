// One bus-control connection to 127.0.0.1, opened and connected on
// construction and disconnected and closed on destruction, in the order the
// library asks for. A failed open or connect is kept as a status for the test
// to check; the destructor still takes the connection down.
#ifndef TESTS_SUPPORT_BUS_CONNECTION_H
#define TESTS_SUPPORT_BUS_CONNECTION_H

#include <cstdint>

#include "riltobcp.h"

namespace test_support {

class BusConnection {
public:
    // max_buf: the largest transaction; the packet buffer is max_buf + RILTOBCP_HEADER_BYTES bytes.
    BusConnection(uint16_t port, int max_buf, float timeout_seconds) {
        open_status_ = riltobcp_open(&connection_, address_, port, max_buf);
        connection_.sock_udp_header.timeout = timeout_seconds;
        connect_status_ = riltobcp_connect(&connection_);
    }
    ~BusConnection() {
        riltobcp_disconnect(&connection_);
        riltobcp_close(&connection_);
    }
    // The socket layer keeps a pointer to address_, so the record cannot move.
    BusConnection(const BusConnection &) = delete;
    BusConnection &operator=(const BusConnection &) = delete;

    riltobcp_header *get() { return &connection_; }
    int open_status() const { return open_status_; }
    int connect_status() const { return connect_status_; }

    // Takes effect at the next socket call.
    void set_timeout(float seconds) { connection_.sock_udp_header.timeout = seconds; }

private:
    char address_[sizeof "127.0.0.1"] = "127.0.0.1";
    riltobcp_header connection_{};
    int open_status_ = -1;
    int connect_status_ = -1;
};

}  // namespace test_support

#endif  // TESTS_SUPPORT_BUS_CONNECTION_H
