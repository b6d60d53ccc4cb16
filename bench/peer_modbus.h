// The peer library doing the library's job: libmodbus reading and writing a
// block of 16-bit holding registers over TCP loopback, against a libmodbus
// server on a thread of this process. It is the yardstick, not a module.
//
// Sizes: a transaction of N bytes moves ceil(N / 2) registers, cut to what one
// request may carry (MODBUS_MAX_READ_REGISTERS = 125 for reads,
// MODBUS_MAX_WRITE_REGISTERS = 123 for writes). So 4 bytes are 2 registers
// both ways, and 255 bytes become one read of 125 registers (250 bytes) or one
// write of 123 registers (246 bytes): one request and one reply each, like
// one transaction of the library, rather than two requests for the last bytes.
#ifndef BENCH_PEER_MODBUS_H
#define BENCH_PEER_MODBUS_H

#include <atomic>
#include <cstdint>
#include <optional>
#include <thread>

#include <modbus/modbus.h>

namespace bench {

int peer_read_registers_for(int bytes);
int peer_write_registers_for(int bytes);

// A libmodbus TCP server on 127.0.0.1 (an ephemeral port) that answers one
// client connection, on a thread of its own, until that client disconnects or
// the server is destroyed. With busy_poll the thread spins on a non-blocking
// peek instead of sleeping in select, as the emulator does with busy_poll.
// cpu pins the serving thread to one processor.
class PeerServer {
public:
    explicit PeerServer(bool busy_poll, std::optional<int> cpu = std::nullopt);
    ~PeerServer();  // wakes and joins the thread
    PeerServer(const PeerServer &) = delete;
    PeerServer &operator=(const PeerServer &) = delete;

    bool listening() const { return listen_fd_ >= 0; }
    uint16_t port() const { return port_; }

private:
    void serve();
    bool wait_busy(int fd) const;  // false: the client closed, or stopping

    bool busy_poll_;
    modbus_t *context_ = nullptr;
    modbus_mapping_t *mapping_ = nullptr;
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connection_fd_{-1};
    std::thread thread_;
};

// A libmodbus TCP client connected to a PeerServer, with a 5 s response time-out.
class PeerClient {
public:
    explicit PeerClient(uint16_t port);
    ~PeerClient();
    PeerClient(const PeerClient &) = delete;
    PeerClient &operator=(const PeerClient &) = delete;

    bool connected() const { return connected_; }
    // One request and its reply; true when all registers were moved.
    bool read(int registers);
    bool write(int registers);

private:
    modbus_t *context_ = nullptr;
    bool connected_ = false;
    uint16_t registers_[MODBUS_MAX_READ_REGISTERS] = {};
};

}  // namespace bench

#endif
