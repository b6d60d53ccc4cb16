// The floor under the library: one connected UDP socket to the emulator, one
// send and one blocking receive per transaction, carrying the same datagrams
// as the library does.
#ifndef BENCH_RAW_CLIENT_H
#define BENCH_RAW_CLIENT_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "support/unique_fd.h"

namespace bench {

// The request datagram of a read (command 0xC0, header only) or a write
// (command 0x80, header and `length` data bytes) of `length` bytes at address.
std::vector<uint8_t> bus_read_request(uint32_t address, int length);
std::vector<uint8_t> bus_write_request(uint32_t address, int length, uint8_t fill);

class RawClient {
public:
    explicit RawClient(uint16_t port);  // on 127.0.0.1
    bool connected() const { return connected_; }

    // Sends request and receives one datagram into reply (sized for the
    // largest); true when it was expected_reply bytes.
    bool exchange(const std::vector<uint8_t> &request, std::vector<uint8_t> &reply, std::size_t expected_reply);

private:
    test_support::UniqueFd socket_;
    bool connected_ = false;
};

}  // namespace bench

#endif
