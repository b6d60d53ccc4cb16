// ModuleLink: one module's register bus for the device server, with the
// module's health.
//
// One riltobcp connection per module, used by one thread at a time (the bus
// mutex), so the Tango request threads and the link's own watch thread can
// share it. Every transaction checks that the reply echoes the request.
//
// Health: the module is "answering" until a transaction fails; from then on
// requests are refused at once with the reason of that failure (the client
// learns the truth without waiting for another time-out), and the watch
// thread keeps trying the module until it answers again. While the module
// answers, the watch thread asks it once a period when no request did.
// health() never waits for the bus, so State and Status stay prompt while a
// transaction runs into its time-out.
#ifndef TANGO_MODULE_LINK_H
#define TANGO_MODULE_LINK_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "riltobcp.h"

namespace rtango {

// A transaction that did not happen, or that the module did not complete.
class BusError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Health {
    bool answering = true;
    bool ever_failed = false;
    std::string last_failure;  // the reason, when ever_failed
    std::chrono::system_clock::time_point last_failure_time{};
    uint64_t transactions = 0;  // bus transactions that were sent (requests and probes)
};

struct LinkSettings {
    std::string address = "127.0.0.1";
    int port = 0;
    double timeout_seconds = 1.0;
    // Where the watch thread reads to ask whether the module answers.
    uint32_t probe_address = 0;
    int probe_length = 1;
    std::chrono::milliseconds probe_period{1000};
};

class ModuleLink {
public:
    // Opens and connects the connection and starts the watch thread. Throws
    // BusError when the connection cannot be set up (bad address, no socket).
    explicit ModuleLink(LinkSettings settings);
    ~ModuleLink();

    ModuleLink(const ModuleLink &) = delete;
    ModuleLink &operator=(const ModuleLink &) = delete;

    // One read of out.size() (1..255) bytes at address. Throws BusError.
    void read(uint32_t address, std::span<uint8_t> out);
    // One write of data.size() (1..255) bytes at address. Throws BusError.
    void write(uint32_t address, std::span<const uint8_t> data);

    Health health() const;
    const LinkSettings &settings() const { return settings_; }

private:
    enum class Caller { client, watch };
    void transact(Caller caller, bool is_write, uint32_t address, uint8_t *bytes, int length);
    void note_success();
    void note_failure(const std::string &reason);
    void watch();

    LinkSettings settings_;
    std::mutex bus_mutex_;
    riltobcp_header connection_{};
    bool opened_ = false;

    mutable std::mutex health_mutex_;
    std::condition_variable wake_;
    Health health_;
    std::chrono::steady_clock::time_point last_success_{};
    bool stopping_ = false;
    std::thread watcher_;
};

// "2026-12-18 17:40:01 UTC", for Status and messages.
std::string utc_text(std::chrono::system_clock::time_point when);

}  // namespace rtango

#endif
