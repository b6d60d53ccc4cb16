// What the emulator's UDP register bus and TCP data port share: an IPv4
// socket bound from a dotted address, and one serving thread that stops
// through an eventfd.
#ifndef EMULATOR_SERVER_SOCKET_H
#define EMULATOR_SERVER_SOCKET_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "unique_fd.h"

namespace emu {

struct BoundSocket {
    UniqueFd socket;
    uint16_t port = 0;  // the real port, also when 0 was asked
};

// A non-blocking, close-on-exec socket of `type` (SOCK_DGRAM or SOCK_STREAM)
// bound to address:port; a stream socket also listens. Throws
// std::invalid_argument for an address that is not dotted IPv4, and
// std::system_error (naming the call) when the system refuses.
BoundSocket bind_ipv4(int type, const std::string &address, uint16_t port);

// [[noreturn]] helper: std::system_error from errno, naming the call.
[[noreturn]] void throw_errno(const char *what);

// One serving thread and its stop signal. stop() makes wakeup_fd() readable
// for good (so every later poll sees it), sets stopping(), and joins.
class ServingThread {
public:
    ServingThread();  // throws std::system_error when no eventfd can be made
    ~ServingThread() { stop(); }
    ServingThread(const ServingThread &) = delete;
    ServingThread &operator=(const ServingThread &) = delete;

    void start(std::function<void()> serve);
    // Idempotent; must not be called from the serving thread itself.
    void stop();

    int wakeup_fd() const { return wakeup_.get(); }
    bool stopping() const { return stopping_.load(std::memory_order_acquire); }

private:
    UniqueFd wakeup_;
    std::atomic<bool> stopping_{false};
    std::mutex stop_mutex_;
    std::thread thread_;
};

}  // namespace emu

#endif
