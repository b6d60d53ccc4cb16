// DataPortClient: a module's TCP data port, one counted read at a time, for
// the Python binding. No Python in here: the binding calls it with the
// interpreter lock released.
//
// One read is the exchange the data-port test client makes:
//   -> the 8-byte read request A3 00 00 00 00 00 00 28
//   <- count: 32-bit, big-endian, the number of 16-bit words that follow
//   <- that many 16-bit words, big-endian
// bounded as that client is: at most kMaxWords words (1008 bytes) are read.
// A larger count is a failure (too_many_words) after those words, which are
// kept in the result.
//
// The connection is made on the first read and kept for the next; any failure
// closes it, so the next read starts on a fresh connection and never takes
// the rest of an earlier answer for its own. One read, connect included,
// keeps within one time-out.
//
// Threads: one call at a time; the binding serialises callers with a mutex.
#ifndef PYTHON_DATA_PORT_CLIENT_H
#define PYTHON_DATA_PORT_CLIENT_H

#include <netinet/in.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace riltobcp_python {

struct DataPortFailure {
    enum class Kind {
        none,
        timeout,         // the time-out ran out (errno ETIMEDOUT)
        socket,          // the system refused (errno)
        closed,          // the port closed the connection before the answer was whole
        too_many_words,  // the count is above kMaxWords
    };
    Kind kind = Kind::none;
    int error = 0;
    const char *stage = "";    // "connect", "request", "count", "data"
    std::size_t received = 0;  // bytes of the stage that had arrived

    explicit operator bool() const { return kind != Kind::none; }
};

class DataPortClient {
public:
    static constexpr std::size_t kMaxBytes = 1008;
    static constexpr std::size_t kMaxWords = kMaxBytes / 2;

    struct Result {
        DataPortFailure failure;
        uint32_t count = 0;     // the count the port announced (0 before the count stage)
        std::size_t words = 0;  // words placed in the caller's buffer, host byte order
    };

    // address is already parsed; timeout_seconds positive and finite.
    DataPortClient(const sockaddr_in &peer, double timeout_seconds) : peer_(peer), timeout_(timeout_seconds) {}
    ~DataPortClient() { close(); }

    DataPortClient(const DataPortClient &) = delete;
    DataPortClient &operator=(const DataPortClient &) = delete;

    // One counted read into `words` (room for kMaxWords).
    Result read(uint16_t *words);

    double timeout() const { return timeout_; }
    void set_timeout(double seconds) { timeout_ = seconds; }
    bool connected() const { return fd_ >= 0; }
    void close();

private:
    DataPortFailure connect(long long deadline_ns);
    DataPortFailure send_all(const uint8_t *bytes, std::size_t size, long long deadline_ns, const char *stage);
    DataPortFailure receive_all(uint8_t *bytes, std::size_t size, long long deadline_ns, const char *stage);

    sockaddr_in peer_;
    double timeout_;
    int fd_ = -1;
};

}  // namespace riltobcp_python

#endif
