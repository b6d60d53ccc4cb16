// emu::DataPort: a detector module's TCP data port, emulated.
//
// Construction binds and listens (127.0.0.1, port 0 = ephemeral, unless the
// options say otherwise) and starts an accepting thread, which serves each
// connection on a thread of its own (at most max_connections at once; a
// client beyond that is closed at once). Destruction (or stop()) signals every
// thread through one eventfd and joins them. Nothing sleeps and nothing is
// killed: every wait is a poll on the socket and the eventfd.
//
// A client that keeps the port waiting is closed: a request must arrive
// whole within idle_timeout of the port being ready for it, and a client
// that takes no data for idle_timeout while an answer is sent is dropped.
// Either way it only ever holds its own connection: the others are served
// meanwhile. (A stall fault holds the connection on purpose, until the client
// closes or the port stops.)
//
// Exchange, per request, on each connection:
//   client -> 8-byte request (recorded, see requests())
//   port   -> count: 32-bit, big-endian, the number of 16-bit words that follow
//   port   -> that many 16-bit words, big-endian, taken from the pattern
// After the data the connection stays open for the next request; the port
// goes back to accept() when the client closes.
//
// The count word is the announced count (default: the data words); setting
// it apart from the data words lets a test announce 0xFFFFFFFF while sending
// only what it set. A fault changes what follows the request (DataPortFault).
//
// Threads: every member function may be called from any thread while the port
// serves; settings are read afresh for each request.
#ifndef EMULATOR_DATA_PORT_H
#define EMULATOR_DATA_PORT_H

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server_socket.h"
#include "unique_fd.h"

namespace emu {

using DataPortRequest = std::array<uint8_t, 8>;

enum class DataPortFault {
    none,                // count, then all data words; the connection stays open
    close_before_count,  // close right after the request
    close_after_count,   // send the count, then close
    short_data,          // send the count and the first half of the data words, then close
    stall_before_count,  // send nothing and hold the connection until the client closes
    stall_after_count,   // send the count, then hold the connection without data
};

struct DataPortOptions {
    std::string bind_address = "127.0.0.1";        // dotted IPv4
    uint16_t port = 0;                             // 0: an ephemeral port, see DataPort::port()
    std::chrono::milliseconds idle_timeout{5000};  // see above
    std::size_t max_connections = 16;              // served at once
};

class DataPort {
public:
    static constexpr uint32_t kDefaultDataWords = 500;

    // Binds, listens and starts serving. Throws std::invalid_argument for an
    // address that is not dotted IPv4, std::system_error when the socket cannot
    // be set up (e.g. the address is not on this host, or the port is taken).
    explicit DataPort(DataPortOptions options = {});
    ~DataPort();

    DataPort(const DataPort &) = delete;
    DataPort &operator=(const DataPort &) = delete;

    // Where the port listens; port() is the real port, also when 0 was asked.
    const std::string &bind_address() const { return options_.bind_address; }
    uint16_t port() const { return port_; }

    // Words sent after the count (default kDefaultDataWords).
    void set_data_words(uint32_t words);
    // The count word to send; nullopt (the default) sends the data words.
    void set_announced_count(std::optional<uint32_t> count);
    // Data word i is pattern[i % size]; an empty pattern (the default) makes word i = i mod 65536.
    void set_pattern(std::vector<uint16_t> pattern);
    // Applies to every later request until changed (default none).
    void set_fault(DataPortFault fault);

    // Every complete 8-byte request received so far, oldest first.
    std::vector<DataPortRequest> requests() const;
    uint64_t connections_accepted() const;
    // Connections closed because the client kept the port waiting (see above).
    uint64_t connections_timed_out() const;
    // Connections closed at once because max_connections were being served.
    uint64_t connections_refused() const;
    // Requests the port is done with: all their bytes sent, the connection
    // closed or a stall begun as the fault says, or the answer given up
    // because the client went away or the port stopped.
    uint64_t answers_finished() const;

    // Wait until at least `count` requests have come / answers have finished,
    // or the time-out passes; return whether they have.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;
    bool wait_for_answers(uint64_t count, std::chrono::milliseconds timeout) const;
    bool wait_for_timed_out(uint64_t count, std::chrono::milliseconds timeout) const;

    // Stops serving, closes the connection being served and joins the thread.
    // Idempotent; the destructor calls it.
    void stop();

private:
    struct Answer {
        uint32_t announced_count;
        uint32_t data_words;
        std::vector<uint16_t> pattern;
        DataPortFault fault;
    };
    enum class Wait { ready, stop, idle };
    enum class AfterAnswer { next_request, close, hold };
    using Deadline = std::chrono::steady_clock::time_point;
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    void serve();
    void reap_workers(bool all);
    void serve_connection(UniqueFd connection);
    AfterAnswer answer_request(int connection, const Answer &answer) const;
    Answer current_answer() const;
    // Waits for events on fd until the stop signal or the deadline (none: Deadline::max()).
    Wait wait_for(int fd, short events, Deadline deadline) const;
    Wait receive_exactly(int connection, uint8_t *bytes, std::size_t size, Deadline deadline) const;
    Wait send_exactly(int connection, const uint8_t *bytes, std::size_t size) const;
    Wait send_data_words(int connection, const Answer &answer, uint32_t words) const;
    void hold_until_closed(int connection) const;
    void count_timed_out() const;

    DataPortOptions options_;
    UniqueFd listener_;
    uint16_t port_ = 0;

    mutable std::mutex mutex_;  // guards the members below, up to the accepting thread's own
    mutable std::condition_variable changed_;
    uint32_t data_words_ = kDefaultDataWords;
    std::optional<uint32_t> announced_count_;
    std::vector<uint16_t> pattern_;
    DataPortFault fault_ = DataPortFault::none;
    std::vector<DataPortRequest> requests_;
    uint64_t connections_accepted_ = 0;
    mutable uint64_t connections_timed_out_ = 0;
    uint64_t connections_refused_ = 0;
    uint64_t answers_finished_ = 0;

    std::vector<Worker> workers_;  // the accepting thread's own

    ServingThread thread_;  // last: stopped (and joined) before the members above go
};

}  // namespace emu

#endif
