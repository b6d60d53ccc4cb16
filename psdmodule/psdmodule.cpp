// Module control connection: brings a module's register bus up for
// transactions and takes it down again.
//
// What the record holds is told by its pointers alone, so psd_control_exit
// needs no other bookkeeping:
//   riltobcp_header.packet != NULL  the bus-control connection is open and
//                                   connected (riltobcp_close clears it);
//   packet != NULL                  the data-port buffer is allocated.
// psd_control_init either reaches the end with both in place or undoes what it
// took before it returns, and psd_control_exit clears each pointer as it
// releases it; so exit after any init, and exit twice, release nothing twice.
#include "psdmodule.h"

#include <cstdlib>

#include "../riltobcp/riltobcp_protocol.h"

namespace {

// The bus-control length field is 8 bits wide, so a packet buffer of this
// maxBuf fits every transaction.
constexpr int bus_max_data_bytes = RILTOBCP_MAX_DATA_BYTES;

constexpr int min_udp_port = 1;
constexpr int max_udp_port = 65535;

// The socket layer's descriptor for "no socket", set before anything is opened.
constexpr sock_header unopened_socket = {nullptr, 0, SOCK_DEFAULT_TIMEOUT, -1};

// Puts every member into a state that holds nothing, whatever the caller's
// record contained before.
void reset_record(psd_header *header) {
    header->riltobcp_header.packet = nullptr;
    header->riltobcp_header.sock_udp_header = unopened_socket;
    header->riltobcp_header.send_header = bcp_header{};
    header->riltobcp_header.recv_header = bcp_header{};
    header->sock_tcp_header = unopened_socket;
    header->packet = nullptr;
    header->request = psd_request{};
    header->response = psd_response{};
}

void release_data_buffer(psd_header *header) {
    std::free(header->packet);
    header->packet = nullptr;
}

}  // namespace

extern "C" int psd_control_init(psd_header *header, char *ip_address, int udp_port, int buffer_size) {
    reset_record(header);
    // The library does not look at the socket layer's verdict on the endpoint,
    // so a port no datagram can reach is refused here, before anything is taken.
    if (udp_port < min_udp_port || udp_port > max_udp_port || buffer_size < 0) return -1;

    if (buffer_size > 0) {
        header->packet = static_cast<uint8_t *>(std::calloc(static_cast<size_t>(buffer_size), 1));
        if (header->packet == nullptr) return -1;
    }

    riltobcp_header *bus = &header->riltobcp_header;
    if (riltobcp_open(bus, ip_address, udp_port, bus_max_data_bytes) < 0) {
        // The library wants its close also after a failed open; it has no
        // buffer to release then, and leaves packet NULL.
        riltobcp_close(bus);
        release_data_buffer(header);
        return -1;
    }

    const int status = riltobcp_connect(bus);
    if (status < 0) {
        riltobcp_close(bus);
        release_data_buffer(header);
        return status == SOCK_TIMEOUT ? SOCK_TIMEOUT : -1;
    }
    return 0;
}

extern "C" void psd_control_exit(psd_header *header) {
    riltobcp_header *bus = &header->riltobcp_header;
    if (bus->packet != nullptr) {
        riltobcp_disconnect(bus);
        riltobcp_close(bus);
        bus->packet = nullptr;  // the library clears it too; this record relies on it
    }
    release_data_buffer(header);
}
