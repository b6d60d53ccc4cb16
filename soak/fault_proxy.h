// FaultProxy: a loopback UDP relay between the client and the emulator that
// adds the faults of a network rather than of a module: a reply copied many
// times, and a copy of a reply held back until one to three later requests
// have gone by (so it arrives while a later request waits for its reply).
//
// Each client port gets an upstream socket of its own towards the emulator,
// so replies go back to the port their request came from, as a module's do;
// the least recently used upstream sockets are closed beyond a bound (a reply
// still due on one is then lost, like a drop). One serving thread; faults
// drawn from a fixed seed.
#ifndef SOAK_FAULT_PROXY_H
#define SOAK_FAULT_PROXY_H

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

namespace soak {

struct ProxyFaults {
    uint64_t seed = 1;
    double many_copies_rate = 0;  // a reply is sent `copies` times in all
    int copies = 100;
    double held_copy_rate = 0;  // one more copy, held for 1..hold_up_to later requests
    int hold_up_to = 3;
};

struct ProxyCounters {
    uint64_t requests = 0;
    uint64_t replies = 0;
    uint64_t many_copies = 0;  // replies sent many times
    uint64_t held_copies = 0;  // copies held back and sent later
    uint64_t copies_sent = 0;  // extra datagrams of both kinds
};

class FaultProxy {
public:
    // Relays to 127.0.0.1:emulator_port; throws std::system_error when a socket cannot be set up.
    FaultProxy(uint16_t emulator_port, const ProxyFaults &faults);
    ~FaultProxy();
    FaultProxy(const FaultProxy &) = delete;
    FaultProxy &operator=(const FaultProxy &) = delete;

    uint16_t port() const { return port_; }
    // Exact once the client has had its last reply and the proxy is stopped.
    ProxyCounters counters() const;
    void stop();

private:
    struct Upstream {
        int fd;
        sockaddr_in client;
        uint64_t last_used;
    };
    struct Held {
        uint64_t due_request;
        std::vector<uint8_t> bytes;
        sockaddr_in client;
    };

    void serve();
    Upstream &upstream_for(const sockaddr_in &client);
    void relay_reply(const Upstream &upstream, const uint8_t *bytes, std::size_t size);
    void send_to_client(const sockaddr_in &client, const uint8_t *bytes, std::size_t size);

    ProxyFaults faults_;
    sockaddr_in emulator_{};
    int socket_ = -1;
    int wakeup_ = -1;
    uint16_t port_ = 0;
    std::vector<Upstream> upstreams_;
    std::vector<Held> held_;
    std::mt19937_64 random_;
    uint64_t clock_ = 0;
    std::atomic<uint64_t> requests_{0}, replies_{0}, many_copies_{0}, held_copies_{0}, copies_sent_{0};
    std::thread thread_;
};

}  // namespace soak

#endif  // SOAK_FAULT_PROXY_H
