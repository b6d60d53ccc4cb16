/*
 * Carries client requests and the watch thread's probes over one connection, all through
 * transact(), which holds the bus mutex during the library call and then judges the outcome from
 * copies. The verdict goes to note_success() or note_failure(), which update the health record
 * under its own mutex. That record steers both sides: it decides whether a client request is sent
 * and when watch() probes next. Where both mutexes are held, the bus mutex is taken first; keep
 * that order, or two threads can deadlock.
 */
#include "module_link.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "riltobcp_protocol.h"

namespace rtango {

namespace {

std::string seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%g s", seconds);
    return text;
}

}  // namespace

std::string utc_text(std::chrono::system_clock::time_point when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    // gmtime_r fills this local struct, where gmtime would use a static one shared by the threads
    // that build messages.
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
    return text;
}

// The settings are checked before anything is opened. From riltobcp_open on, each failure path
// closes the connection itself, because the destructor does not run when a constructor throws.
ModuleLink::ModuleLink(LinkSettings settings) : settings_(std::move(settings)) {
    in_addr parsed{};
    if (inet_pton(AF_INET, settings_.address.c_str(), &parsed) != 1)
        throw BusError("Address \"" + settings_.address + "\" is not a dotted IPv4 address");
    if (settings_.port < 1 || settings_.port > 65535)
        throw BusError("Port " + std::to_string(settings_.port) + " is not in 1..65535");
    // Written as !(x > 0) so that NaN is refused too; infinity passes that test and is caught by
    // isfinite.
    if (!(settings_.timeout_seconds > 0) || !std::isfinite(settings_.timeout_seconds))
        throw BusError("Timeout " + seconds_text(settings_.timeout_seconds) + " is not a positive number of seconds");

    if (riltobcp_open(&connection_, settings_.address.data(), settings_.port, RILTOBCP_MAX_DATA_BYTES) != 0) {
        riltobcp_close(&connection_);
        throw BusError("no memory for the packet buffer");
    }
    opened_ = true;
    connection_.sock_udp_header.timeout = static_cast<float>(settings_.timeout_seconds);
    if (riltobcp_connect(&connection_) < 0) {
        // Saved first, since closing the connection may change errno.
        const int error = errno;
        riltobcp_close(&connection_);
        opened_ = false;
        throw BusError("cannot open a UDP socket to " + settings_.address + ":" + std::to_string(settings_.port) +
                       ": " + std::strerror(error));
    }
    // A duplicate or late reply to an earlier request is passed over, never taken for this one's.
    if (sock_set_reply_match(&connection_.sock_udp_header, RILTOBCP_REPLY_ECHO_MASK) != 0) {
        const int error = errno;
        riltobcp_close(&connection_);
        opened_ = false;
        throw BusError(std::string("cannot set the reply match: ") + std::strerror(error));
    }
    // Counts as a success, so the first probe is due one probe_period after the start.
    last_success_ = std::chrono::steady_clock::now();
    // Started last: the thread uses the finished connection, and a throw after this point would
    // destroy a joinable std::thread, which ends the process.
    watcher_ = std::thread([this] { watch(); });
}

ModuleLink::~ModuleLink() {
    {
        // Setting the flag under the mutex keeps the watch thread from missing the wake-up between
        // testing stopping_ and going to sleep. The lock is released before the join because that
        // thread needs it to finish.
        std::lock_guard lock(health_mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // Joined before the connection is closed, as a probe may still be using it; this can take
    // until that probe's time-out.
    if (watcher_.joinable()) watcher_.join();
    std::lock_guard bus(bus_mutex_);
    if (opened_) {
        riltobcp_disconnect(&connection_);
        riltobcp_close(&connection_);
    }
}

void ModuleLink::read(uint32_t address, std::span<uint8_t> out) {
    transact(Caller::client, false, address, out.data(), static_cast<int>(out.size()));
}

void ModuleLink::write(uint32_t address, std::span<const uint8_t> data) {
    // The library takes a non-const buffer but only reads it for a write.
    transact(Caller::client, true, address, const_cast<uint8_t *>(data.data()), static_cast<int>(data.size()));
}

Health ModuleLink::health() const {
    std::lock_guard lock(health_mutex_);
    return health_;
}

void ModuleLink::transact(Caller caller, bool is_write, uint32_t address, uint8_t *bytes, int length) {
    if (length < 1 || length > RILTOBCP_MAX_DATA_BYTES)
        throw BusError("a transaction moves 1.." + std::to_string(RILTOBCP_MAX_DATA_BYTES) + " bytes, not " +
                       std::to_string(length));
    // Checked before queueing for the bus, so a client is refused at once even while a probe holds
    // it. The watch thread skips the check; otherwise a silent module would never be asked again.
    if (caller == Caller::client) {
        std::lock_guard lock(health_mutex_);
        if (!health_.answering)
            throw BusError("module not answering since " + utc_text(health_.last_failure_time) + ": " +
                           health_.last_failure);
    }

    std::unique_lock bus(bus_mutex_);
    // The watch thread may have marked the module silent while this request waited for the bus.
    if (caller == Caller::client) {
        std::lock_guard lock(health_mutex_);
        if (!health_.answering)
            throw BusError("module not answering since " + utc_text(health_.last_failure_time) + ": " +
                           health_.last_failure);
    }
    {
        // Counted before sending, so transactions that fail count as well, while refused requests
        // do not.
        std::lock_guard lock(health_mutex_);
        ++health_.transactions;
    }
    int retlen = 0;
    const int status = is_write
                           ? riltobcp_write_registers(&connection_, static_cast<int>(address), bytes, length, &retlen)
                           : riltobcp_read_registers(&connection_, static_cast<int>(address), bytes, length, &retlen);
    // The reply header and errno are copied while the bus is still held: the next transaction
    // reuses the connection, and later calls may change errno.
    const bcp_header reply = connection_.recv_header;
    const int error = errno;
    bus.unlock();

    std::string reason;
    if (status == SOCK_TIMEOUT) {
        reason = "no reply within " + seconds_text(settings_.timeout_seconds);
    } else if (status < 0) {
        // For a read, status is compared with header plus data, so asking for 4 bytes needs
        // RILTOBCP_HEADER_BYTES + 4. A write is judged by the echoed header alone.
        reason = std::string("socket error: ") + std::strerror(error);
    } else if (!is_write && status < RILTOBCP_HEADER_BYTES + length) {
        reason = "short reply: " + std::to_string(status) + " of " + std::to_string(RILTOBCP_HEADER_BYTES + length) +
                 " bytes";
    } else if (reply.command != (is_write ? RILTOBCP_COMMAND_WRITE : RILTOBCP_COMMAND_READ) ||
               reply.address != address || reply.length != static_cast<uint8_t>(length)) {
        char text[128];
        std::snprintf(text, sizeof text, "foreign reply: command 0x%02x address 0x%08x length %u", reply.command,
                      unsigned{reply.address}, unsigned{reply.length});
        reason = text;
    }
    if (reason.empty()) {
        note_success();
        return;
    }
    note_failure(reason);
    throw BusError(reason);
}

// Lets clients through again after a failure and postpones the next probe. No wake-up is needed:
// with a period of 1000 ms and a request succeeding at 400 ms, the watch thread wakes at 1000,
// finds the probe due at 1400 and sleeps on.
void ModuleLink::note_success() {
    std::lock_guard lock(health_mutex_);
    health_.answering = true;
    last_success_ = std::chrono::steady_clock::now();
}

void ModuleLink::note_failure(const std::string &reason) {
    {
        std::lock_guard lock(health_mutex_);
        health_.answering = false;
        health_.ever_failed = true;
        health_.last_failure = reason;
        health_.last_failure_time = std::chrono::system_clock::now();
    }
    // Ends the watch thread's wait for the next period, so that retries begin right after a
    // client's failure.
    wake_.notify_all();
}

void ModuleLink::watch() {
    std::vector<uint8_t> probe(static_cast<std::size_t>(settings_.probe_length));
    // After a failure that came at once (a refused port, say) the next try waits this long.
    constexpr std::chrono::milliseconds retry_gap{100};
    std::unique_lock lock(health_mutex_);
    // health_mutex_ is held throughout the loop except around transact(), which locks it itself;
    // std::mutex is not recursive.
    while (!stopping_) {
        if (health_.answering) {
            const auto due = last_success_ + settings_.probe_period;
            if (std::chrono::steady_clock::now() < due) {
                // Waits without a predicate because any wake-up, even a spurious one, just returns
                // to the loop, which tests stopping_, the health and the due time afresh.
                wake_.wait_until(lock, due);
                continue;
            }
        }
        lock.unlock();
        const auto started = std::chrono::steady_clock::now();
        bool failed = false;
        try {
            transact(Caller::watch, false, settings_.probe_address, probe.data(), settings_.probe_length);
        } catch (const BusError &) {
            // transact() has already recorded the reason. The exception must end here, since one
            // that leaves a thread's function terminates the process.
            failed = true;
        }
        lock.lock();
        // The gap runs from the start of the try: a failure after 2 ms waits another 98 ms, one
        // after a 1 s time-out is retried at once. Only stopping_ cuts the wait short.
        if (failed && !stopping_) wake_.wait_until(lock, started + retry_gap, [this] { return stopping_; });
    }
}

}  // namespace rtango
