#include "data_port.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace emu {

namespace {

[[noreturn]] void throw_errno(const char *what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Data goes out in pieces of this many bytes, so a huge count needs no huge buffer.
constexpr std::size_t kDataChunkBytes = 4096;

}  // namespace

DataPort::DataPort(DataPortOptions options) : options_(std::move(options)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(options_.port);
    if (inet_pton(AF_INET, options_.bind_address.c_str(), &address.sin_addr) != 1)
        throw std::invalid_argument("not a dotted IPv4 address: " + options_.bind_address);

    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!listener_.valid()) throw_errno("socket");
    const int reuse = 1;  // a restarted port must not wait for TIME_WAIT to pass
    if (::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0) throw_errno("SO_REUSEADDR");
    if (::bind(listener_.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
        throw_errno("bind");
    if (::listen(listener_.get(), 8) != 0) throw_errno("listen");
    socklen_t address_size = sizeof address;
    if (::getsockname(listener_.get(), reinterpret_cast<sockaddr *>(&address), &address_size) != 0)
        throw_errno("getsockname");
    port_ = ntohs(address.sin_port);

    wakeup_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wakeup_.valid()) throw_errno("eventfd");

    thread_ = std::thread(&DataPort::serve, this);
}

DataPort::~DataPort() { stop(); }

void DataPort::stop() {
    std::lock_guard stop_lock(stop_mutex_);
    if (!thread_.joinable()) return;
    const uint64_t one = 1;
    // Never read back: the eventfd stays readable, so every later wait sees the stop.
    [[maybe_unused]] const auto written = ::write(wakeup_.get(), &one, sizeof one);
    thread_.join();
}

void DataPort::set_data_words(uint32_t words) {
    std::lock_guard lock(mutex_);
    data_words_ = words;
}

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

uint64_t DataPort::answers_finished() const {
    std::lock_guard lock(mutex_);
    return answers_finished_;
}

bool DataPort::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

bool DataPort::wait_for_answers(uint64_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return answers_finished_ >= count; });
}

DataPort::Answer DataPort::current_answer() const {
    std::lock_guard lock(mutex_);
    return {announced_count_.value_or(data_words_), data_words_, pattern_, fault_};
}

DataPort::Wait DataPort::wait_for(int fd, short events) const {
    for (;;) {
        pollfd entries[] = {{fd, events, 0}, {wakeup_.get(), POLLIN, 0}};
        const int ready = ::poll(entries, 2, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || entries[1].revents != 0) return Wait::stop;
        if (entries[0].revents != 0) return Wait::ready;
    }
}

void DataPort::serve() {
    while (wait_for(listener_.get(), POLLIN) == Wait::ready) {
        UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!connection.valid()) continue;  // the client gave up already, or a transient failure
        {
            std::lock_guard lock(mutex_);
            ++connections_accepted_;
        }
        serve_connection(std::move(connection));
    }
}

// False when the client closed (or reset) before `size` bytes, or on stop.
bool DataPort::receive_exactly(int connection, uint8_t *bytes, std::size_t size) const {
    std::size_t received = 0;
    while (received < size) {
        const ssize_t moved = ::recv(connection, bytes + received, size - received, 0);
        if (moved > 0) {
            received += static_cast<std::size_t>(moved);
        } else if (moved == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            return false;
        } else if (wait_for(connection, POLLIN) == Wait::stop) {
            return false;
        }
    }
    return true;
}

// False when the client is gone, or on stop.
bool DataPort::send_exactly(int connection, const uint8_t *bytes, std::size_t size) const {
    std::size_t sent = 0;
    while (sent < size) {
        const ssize_t moved = ::send(connection, bytes + sent, size - sent, MSG_NOSIGNAL);
        if (moved > 0) {
            sent += static_cast<std::size_t>(moved);
        } else if (moved < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            return false;
        } else if (wait_for(connection, POLLOUT) == Wait::stop) {
            return false;
        }
    }
    return true;
}

bool DataPort::send_data_words(int connection, const Answer &answer, uint32_t words) const {
    std::array<uint8_t, kDataChunkBytes> chunk;
    uint64_t next_word = 0;
    while (next_word < words) {
        const uint64_t in_chunk = std::min<uint64_t>(words - next_word, chunk.size() / 2);
        for (uint64_t i = 0; i < in_chunk; ++i, ++next_word) {
            const uint16_t word = answer.pattern.empty() ? static_cast<uint16_t>(next_word)
                                                         : answer.pattern[next_word % answer.pattern.size()];
            chunk[2 * i] = static_cast<uint8_t>(word >> 8);
            chunk[2 * i + 1] = static_cast<uint8_t>(word);
        }
        if (!send_exactly(connection, chunk.data(), static_cast<std::size_t>(2 * in_chunk))) return false;
    }
    return true;
}

// Holds a connection without a byte in answer: what the client sends is read
// and thrown away, until it closes or the port stops.
void DataPort::hold_until_closed(int connection) const {
    std::array<uint8_t, 256> discard;
    for (;;) {
        const ssize_t moved = ::recv(connection, discard.data(), discard.size(), 0);
        if (moved == 0 || (moved < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return;
        if (moved < 0 && wait_for(connection, POLLIN) == Wait::stop) return;
    }
}

DataPort::AfterAnswer DataPort::answer_request(int connection, const Answer &answer) const {
    if (answer.fault == DataPortFault::close_before_count) return AfterAnswer::close;
    if (answer.fault == DataPortFault::stall_before_count) return AfterAnswer::hold;

    const uint32_t count_be = htonl(answer.announced_count);
    if (!send_exactly(connection, reinterpret_cast<const uint8_t *>(&count_be), sizeof count_be))
        return AfterAnswer::close;
    if (answer.fault == DataPortFault::close_after_count) return AfterAnswer::close;
    if (answer.fault == DataPortFault::stall_after_count) return AfterAnswer::hold;

    if (answer.fault == DataPortFault::short_data) {
        send_data_words(connection, answer, answer.data_words / 2);
        return AfterAnswer::close;
    }
    return send_data_words(connection, answer, answer.data_words) ? AfterAnswer::next_request : AfterAnswer::close;
}

void DataPort::serve_connection(UniqueFd connection) {
    DataPortRequest request;
    while (receive_exactly(connection.get(), request.data(), request.size())) {
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
        }
        changed_.notify_all();

        const AfterAnswer after = answer_request(connection.get(), current_answer());
        if (after == AfterAnswer::close) connection.reset();
        {
            std::lock_guard lock(mutex_);
            ++answers_finished_;
        }
        changed_.notify_all();
        if (after == AfterAnswer::hold) hold_until_closed(connection.get());
        if (after != AfterAnswer::next_request) return;
    }
}

}  // namespace emu
