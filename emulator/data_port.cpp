/*
 * Serves a TCP port that answers each fixed-size request with a count and then data words, or
 * misbehaves as the set fault says. serve accepts clients and gives each its own worker thread,
 * which loops in serve_connection over reading a request, copying the settings and answering.
 * Settings, counters and the request log are shared under mutex_, and changed_ wakes callers
 * waiting for them to grow. Socket waits go through wait_for, which also watches for the stop
 * signal.
 */
#include "data_port.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace emu {

namespace {

// Data goes out in pieces of this many bytes, so a huge count needs no huge buffer.
constexpr std::size_t kDataChunkBytes = 4096;

// A marker that wait_for turns into poll's endless wait; converted to milliseconds it would not
// fit an int.
constexpr auto kNoDeadline = std::chrono::steady_clock::time_point::max();

}  // namespace

// The thread starts last, because serve reads listener_ as soon as it runs.
DataPort::DataPort(DataPortOptions options) : options_(std::move(options)) {
    BoundSocket bound = bind_ipv4(SOCK_STREAM, options_.bind_address, options_.port);
    listener_ = std::move(bound.socket);
    port_ = bound.port;
    thread_.start([this] { serve(); });
}

DataPort::~DataPort() { stop(); }

void DataPort::stop() { thread_.stop(); }

void DataPort::set_data_words(uint32_t words) {
    std::lock_guard lock(mutex_);
    data_words_ = words;
}

// Without a value the count follows the data words: 500 words are announced as 500. With one, the
// two may disagree.
void DataPort::set_announced_count(std::optional<uint32_t> count) {
    std::lock_guard lock(mutex_);
    announced_count_ = count;
}

void DataPort::set_pattern(std::vector<uint16_t> pattern) {
    std::lock_guard lock(mutex_);
    pattern_ = std::move(pattern);
}

void DataPort::set_fault(DataPortFault fault) {
    std::lock_guard lock(mutex_);
    fault_ = fault;
}

std::vector<DataPortRequest> DataPort::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

uint64_t DataPort::connections_accepted() const {
    std::lock_guard lock(mutex_);
    return connections_accepted_;
}

uint64_t DataPort::connections_timed_out() const {
    std::lock_guard lock(mutex_);
    return connections_timed_out_;
}

uint64_t DataPort::connections_refused() const {
    std::lock_guard lock(mutex_);
    return connections_refused_;
}

void DataPort::count_timed_out() const {
    {
        std::lock_guard lock(mutex_);
        ++connections_timed_out_;
    }
    changed_.notify_all();
}

uint64_t DataPort::answers_finished() const {
    std::lock_guard lock(mutex_);
    return answers_finished_;
}

// Counts requests since the port was made, so one that came before the call counts too. False
// means the time ran out first.
bool DataPort::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

bool DataPort::wait_for_answers(uint64_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return answers_finished_ >= count; });
}

bool DataPort::wait_for_timed_out(uint64_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return connections_timed_out_ >= count; });
}

// Copies the four settings under one lock, so a setter called while an answer is being sent
// affects only later answers.
DataPort::Answer DataPort::current_answer() const {
    std::lock_guard lock(mutex_);
    return {announced_count_.value_or(data_words_), data_words_, pattern_, fault_};
}

DataPort::Wait DataPort::wait_for(int fd, short events, Deadline deadline) const {
    for (;;) {
        int timeout_ms = -1;
        if (deadline != kNoDeadline) {
            // Worked out anew each round, so an interrupted poll does not lengthen the wait. When
            // poll times out, the loop comes back here and returns idle.
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) return Wait::idle;
            // Rounded up, so the wait never ends before the deadline.
            timeout_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
        }
        // The wake-up descriptor is polled but not read here, so one thread's wait does not use up
        // the signal for the others.
        pollfd entries[] = {{fd, events, 0}, {thread_.wakeup_fd(), POLLIN, 0}};
        const int ready = ::poll(entries, 2, timeout_ms);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || entries[1].revents != 0) return Wait::stop;
        // Errors and hang-ups count as ready too; the caller's next recv or send then finds out
        // which it is.
        if (entries[0].revents != 0) return Wait::ready;
    }
}

void DataPort::serve() {
    while (wait_for(listener_.get(), POLLIN, kNoDeadline) == Wait::ready) {
        // Non-blocking, so recv and send return EAGAIN instead of blocking where no stop signal
        // would reach them.
        UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!connection.valid()) continue;  // the client gave up already, or a transient failure
        // Finished workers are removed before the count, or they would still take up places under
        // max_connections.
        reap_workers(false);
        if (workers_.size() >= options_.max_connections) {
            {
                std::lock_guard lock(mutex_);
                ++connections_refused_;
            }
            changed_.notify_all();
            continue;  // closed as `connection` goes
        }
        {
            std::lock_guard lock(mutex_);
            ++connections_accepted_;
        }
        // Shared by the worker and its entry, so it lives as long as either needs it. The worker
        // sets it last, so a join after seeing it hardly waits.
        auto done = std::make_shared<std::atomic<bool>>(false);
        workers_.push_back({std::thread([this, done, fd = std::move(connection)]() mutable {
                                serve_connection(std::move(fd));
                                done->store(true, std::memory_order_release);
                            }),
                            done});
    }
    reap_workers(true);  // each sees the stop signal and ends
}

// Joins the workers that have finished, or all of them.
void DataPort::reap_workers(bool all) {
    std::erase_if(workers_, [all](Worker &worker) {
        if (!all && !worker.done->load(std::memory_order_acquire)) return false;
        // A std::thread must be joined before it is destroyed, or the program terminates.
        worker.thread.join();
        return true;
    });
}

// ready: all `size` bytes came. idle: not by the deadline. stop: the client
// closed (or reset) first, or the port stops.
DataPort::Wait DataPort::receive_exactly(int connection, uint8_t *bytes, std::size_t size, Deadline deadline) const {
    // The deadline covers the whole request, so waiting for bytes that trickle in does not extend
    // it. recv is tried first, and wait_for is called only when nothing was read.
    std::size_t received = 0;
    while (received < size) {
        const ssize_t moved = ::recv(connection, bytes + received, size - received, 0);
        if (moved > 0) {
            received += static_cast<std::size_t>(moved);
        } else if (moved == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            return Wait::stop;
        } else if (const Wait wait = wait_for(connection, POLLIN, deadline); wait != Wait::ready) {
            return wait;
        }
    }
    return Wait::ready;
}

// ready: all sent. idle: the client took nothing for the idle time-out.
// stop: the client is gone, or the port stops.
DataPort::Wait DataPort::send_exactly(int connection, const uint8_t *bytes, std::size_t size) const {
    // Unlike in receive_exactly, each wait gets a fresh deadline, so a slow client that keeps
    // taking bytes is not cut off.
    std::size_t sent = 0;
    while (sent < size) {
        // Without MSG_NOSIGNAL, sending to a client that has closed could raise SIGPIPE and end
        // the process.
        const ssize_t moved = ::send(connection, bytes + sent, size - sent, MSG_NOSIGNAL);
        if (moved > 0) {
            sent += static_cast<std::size_t>(moved);
        } else if (moved < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            return Wait::stop;
        } else if (const Wait wait =
                       wait_for(connection, POLLOUT, std::chrono::steady_clock::now() + options_.idle_timeout);
                   wait != Wait::ready) {
            return wait;
        }
    }
    return Wait::ready;
}

DataPort::Wait DataPort::send_data_words(int connection, const Answer &answer, uint32_t words) const {
    std::array<uint8_t, kDataChunkBytes> chunk;
    uint64_t next_word = 0;
    while (next_word < words) {
        // A chunk holds 2048 words, so 5000 words go out as 2048, 2048 and 904.
        const uint64_t in_chunk = std::min<uint64_t>(words - next_word, chunk.size() / 2);
        for (uint64_t i = 0; i < in_chunk; ++i, ++next_word) {
            // next_word runs on across chunks, so the pattern does not restart with each one: with
            // three pattern words, word 2048 is pattern[2].
            const uint16_t word = answer.pattern.empty() ? static_cast<uint16_t>(next_word)
                                                         : answer.pattern[next_word % answer.pattern.size()];
            chunk[2 * i] = static_cast<uint8_t>(word >> 8);
            chunk[2 * i + 1] = static_cast<uint8_t>(word);
        }
        if (const Wait wait = send_exactly(connection, chunk.data(), static_cast<std::size_t>(2 * in_chunk));
            wait != Wait::ready)
            return wait;
    }
    return Wait::ready;
}

// Holds a connection without a byte in answer: what the client sends is read
// and thrown away, until it closes or the port stops.
void DataPort::hold_until_closed(int connection) const {
    std::array<uint8_t, 256> discard;
    for (;;) {
        const ssize_t moved = ::recv(connection, discard.data(), discard.size(), 0);
        if (moved == 0 || (moved < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return;
        if (moved < 0 && wait_for(connection, POLLIN, kNoDeadline) == Wait::stop) return;
    }
}

DataPort::AfterAnswer DataPort::answer_request(int connection, const Answer &answer) const {
    if (answer.fault == DataPortFault::close_before_count) return AfterAnswer::close;
    if (answer.fault == DataPortFault::stall_before_count) return AfterAnswer::hold;

    const auto sent = [this](Wait wait) {
        if (wait == Wait::idle) count_timed_out();
        return wait == Wait::ready;
    };
    const uint32_t count_be = htonl(answer.announced_count);
    if (!sent(send_exactly(connection, reinterpret_cast<const uint8_t *>(&count_be), sizeof count_be)))
        return AfterAnswer::close;
    if (answer.fault == DataPortFault::close_after_count) return AfterAnswer::close;
    if (answer.fault == DataPortFault::stall_after_count) return AfterAnswer::hold;

    // Half the words follow, rounded down: 250 for 500 or 501. The result is not needed, as the
    // connection closes either way.
    if (answer.fault == DataPortFault::short_data) {
        sent(send_data_words(connection, answer, answer.data_words / 2));
        return AfterAnswer::close;
    }
    return sent(send_data_words(connection, answer, answer.data_words)) ? AfterAnswer::next_request
                                                                        : AfterAnswer::close;
}

void DataPort::serve_connection(UniqueFd connection) {
    DataPortRequest request;
    for (;;) {
        // Set anew for each request, so a client that stays silent between requests is timed out
        // as well.
        const Deadline deadline = std::chrono::steady_clock::now() + options_.idle_timeout;
        const Wait received = receive_exactly(connection.get(), request.data(), request.size(), deadline);
        if (received == Wait::idle) count_timed_out();
        if (received != Wait::ready) return;
        // The answer is fixed before the request shows in requests(), so a
        // caller that waited for the request may change the settings for the next.
        const Answer answer = current_answer();
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
        }
        changed_.notify_all();

        const AfterAnswer after = answer_request(connection.get(), answer);
        // Closed before the answer is counted, so a caller that waited for this answer finds the
        // connection already closed on this side.
        if (after == AfterAnswer::close) connection.reset();
        {
            // Counted even if the sending failed, and before a hold, which may last until the port
            // stops and would keep wait_for_answers waiting.
            std::lock_guard lock(mutex_);
            ++answers_finished_;
        }
        changed_.notify_all();
        if (after == AfterAnswer::hold) hold_until_closed(connection.get());
        if (after != AfterAnswer::next_request) return;
    }
}

}  // namespace emu
