/*
 * Carries out a request-and-answer exchange over a non-blocking TCP socket, with one absolute
 * deadline shared by all its steps. read() sets the deadline, connects if no descriptor is kept,
 * then sends the request and receives the count and the words. The transfer helpers try the system
 * call first and wait in wait_ready only when it would block. Failures come back as
 * DataPortFailure values, and read() closes the socket on each of them, so fd_ outlives a read
 * only when the whole exchange succeeded.
 */
#include "data_port_client.h"

#include <endian.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "psdmodule.h"

namespace riltobcp_python {

namespace {

constexpr uint32_t kReadRequestLength = 163;
constexpr uint8_t kReadRequestCommand = 0x28;

// The read request in the read_len layout, its length least significant byte
// first: A3 00 00 00 00 00 00 28 on the wire.
psd_request make_read_request() {
    // The braces zero all 8 bytes, so the filler goes out as zeros; 163 is 0xA3, the first byte on
    // the wire.
    psd_request request{};
    request.len.length = htole32(kReadRequestLength);
    request.len.cmd = kReadRequestCommand;
    return request;
}

long long now_ns() {
    // The steady clock is used so that setting the system time cannot move a deadline.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

DataPortFailure failed(DataPortFailure::Kind kind, int error, const char *stage, std::size_t received = 0) {
    DataPortFailure f;
    f.kind = kind;
    f.error = error;
    f.stage = stage;
    f.received = received;
    return f;
}

// Waits until fd is ready for `events` or the deadline passes: 1 ready, 0 time-out, -1 (errno) failure.
int wait_ready(int fd, short events, long long deadline_ns) {
    for (;;) {
        // Recomputed on every pass, so a wait interrupted by a signal resumes with only the time
        // that is left.
        const long long left_ns = deadline_ns - now_ns();
        if (left_ns <= 0) return 0;
        pollfd entry{fd, events, 0};
        // Rounded up: 1,500,000 ns becomes 2 ms. Rounding down would turn the last fraction of a
        // millisecond into a poll of 0 ms and spin until the deadline.
        const long long left_ms = (left_ns + 999'999) / 1'000'000;  // never wake before the deadline
        // The cap keeps the value within an int; if it ever cuts a wait short, poll returns 0 and
        // the loop goes round again.
        const int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left_ms, 1 << 30)));
        // Error and hang-up conditions count as ready too; the caller's next system call reports
        // what happened.
        if (ready > 0) return 1;
        if (ready < 0 && errno != EINTR) return -1;
    }
}

}  // namespace

void DataPortClient::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// Works on a local descriptor and stores it in fd_ only once the connection stands, so a failed
// attempt leaves the client unconnected. Must be called with fd_ at -1, or the earlier descriptor
// would leak.
DataPortFailure DataPortClient::connect(long long deadline_ns) {
    const char *stage = "connect";
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return failed(DataPortFailure::Kind::socket, errno, stage);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&peer_), sizeof peer_) != 0 && errno != EINPROGRESS) {
        // Saved first, because closing the descriptor may overwrite errno.
        const int error = errno;
        ::close(fd);
        return failed(DataPortFailure::Kind::socket, error, stage);
    }
    const int ready = wait_ready(fd, POLLOUT, deadline_ns);
    int error = ready < 0 ? errno : 0;
    if (ready == 1) {
        socklen_t error_size = sizeof error;
        // Being writable only means that the attempt has ended; SO_ERROR says whether it
        // succeeded.
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &error_size) != 0) error = errno;
    }
    if (ready == 1 && error == 0) {
        fd_ = fd;
        return {};
    }
    ::close(fd);
    // The system's own connect time-out is reported like the deadline's, so callers see one kind
    // for both.
    if (ready == 0 || error == ETIMEDOUT) return failed(DataPortFailure::Kind::timeout, ETIMEDOUT, stage);
    return failed(DataPortFailure::Kind::socket, error, stage);
}

DataPortFailure DataPortClient::send_all(const uint8_t *bytes, std::size_t size, long long deadline_ns,
                                         const char *stage) {
    std::size_t sent = 0;
    while (sent < size) {
        // Without MSG_NOSIGNAL, sending to a connection the other side has closed would raise
        // SIGPIPE, which by default ends the process.
        const ssize_t moved = ::send(fd_, bytes + sent, size - sent, MSG_NOSIGNAL);
        if (moved > 0) {
            sent += static_cast<std::size_t>(moved);
            continue;
        }
        if (moved < 0 && errno == EINTR) continue;
        if (moved < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return failed(DataPortFailure::Kind::socket, errno, stage, sent);
        const int ready = wait_ready(fd_, POLLOUT, deadline_ns);
        if (ready == 0) return failed(DataPortFailure::Kind::timeout, ETIMEDOUT, stage, sent);
        if (ready < 0) return failed(DataPortFailure::Kind::socket, errno, stage, sent);
    }
    return {};
}

DataPortFailure DataPortClient::receive_all(uint8_t *bytes, std::size_t size, long long deadline_ns,
                                            const char *stage) {
    std::size_t received = 0;
    // A size of 0 succeeds at once, which is how an announced count of 0 words completes. The
    // deadline is consulted only when no bytes are waiting.
    while (received < size) {
        const ssize_t moved = ::recv(fd_, bytes + received, size - received, 0);
        if (moved > 0) {
            received += static_cast<std::size_t>(moved);
            continue;
        }
        // recv returns 0 for an orderly close and sets no errno, so ECONNRESET is supplied.
        if (moved == 0) return failed(DataPortFailure::Kind::closed, ECONNRESET, stage, received);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return failed(DataPortFailure::Kind::socket, errno, stage, received);
        const int ready = wait_ready(fd_, POLLIN, deadline_ns);
        if (ready == 0) return failed(DataPortFailure::Kind::timeout, ETIMEDOUT, stage, received);
        if (ready < 0) return failed(DataPortFailure::Kind::socket, errno, stage, received);
    }
    return {};
}

DataPortClient::Result DataPortClient::read(uint16_t *words) {
    const long long deadline_ns = now_ns() + static_cast<long long>(timeout_ * 1e9);
    Result result;
    // Any failure leaves the stream out of step with the requests: start afresh next time.
    const auto fail = [&](DataPortFailure f) {
        close();
        // result is captured by reference, so a count or words recorded before the failure travel
        // with it.
        result.failure = f;
        return result;
    };
    if (fd_ < 0) {
        if (DataPortFailure f = connect(deadline_ns)) return fail(f);
    }
    const psd_request request = make_read_request();
    if (DataPortFailure f = send_all(request.data, sizeof request.data, deadline_ns, "request")) return fail(f);

    uint8_t count_bytes[4];
    if (DataPortFailure f = receive_all(count_bytes, sizeof count_bytes, deadline_ns, "count")) return fail(f);
    uint32_t count_word;
    std::memcpy(&count_word, count_bytes, sizeof count_word);
    // Bytes 00 00 00 03 mean 3 words.
    result.count = be32toh(count_word);

    const std::size_t take = std::min<std::size_t>(result.count, kMaxWords);
    if (DataPortFailure f = receive_all(reinterpret_cast<uint8_t *>(words), 2 * take, deadline_ns, "data")) {
        // An odd last byte is half a word and is dropped: 7 bytes received give 3 words, and only
        // those are converted to host order.
        result.words = f.received / 2;
        for (std::size_t i = 0; i < result.words; ++i) words[i] = be16toh(words[i]);
        return fail(f);
    }
    result.words = take;
    for (std::size_t i = 0; i < take; ++i) words[i] = be16toh(words[i]);
    // A count of 600 delivers 504 words and leaves 96 unread; closing through fail keeps those
    // from being taken for the next read's count.
    if (result.count > kMaxWords) return fail(failed(DataPortFailure::Kind::too_many_words, EMSGSIZE, "data"));
    return result;
}

}  // namespace riltobcp_python
