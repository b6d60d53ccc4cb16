/*
 * Opens IPv4 sockets for datagram or stream use and runs one thread that can be told to stop while
 * it sleeps in a poll. A stop reaches that thread through both an atomic flag and an eventfd.
 */
#include "server_socket.h"

#include <arpa/inet.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace emu {

namespace {

constexpr int kListenBacklog = 16;

}  // namespace

// Reads errno, so call it directly after the failed call, before anything else can change it.
void throw_errno(const char *what) { throw std::system_error(errno, std::generic_category(), what); }

BoundSocket bind_ipv4(int type, const std::string &address_text, uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    // inet_pton returns 0 for malformed text without setting errno, hence the different exception.
    if (inet_pton(AF_INET, address_text.c_str(), &address.sin_addr) != 1)
        throw std::invalid_argument("not a dotted IPv4 address: " + address_text);

    BoundSocket bound;
    bound.socket.reset(::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!bound.socket.valid()) throw_errno("socket");
    const int fd = bound.socket.get();
    if (type == SOCK_STREAM) {
        const int reuse = 1;  // a restarted port must not wait for TIME_WAIT to pass
        if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0) throw_errno("SO_REUSEADDR");
    }
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) throw_errno("bind");
    if (type == SOCK_STREAM && ::listen(fd, kListenBacklog) != 0) throw_errno("listen");
    socklen_t address_size = sizeof address;
    // Overwrites address with what the kernel bound, so asking for port 0 yields the ephemeral
    // port chosen.
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &address_size) != 0) throw_errno("getsockname");
    bound.port = ntohs(address.sin_port);
    return bound;
}

ServingThread::ServingThread() : wakeup_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!wakeup_.valid()) throw_errno("eventfd");
}

// Needs no thread running here: assigning over a joinable std::thread terminates the process.
void ServingThread::start(std::function<void()> serve) { thread_ = std::thread(std::move(serve)); }

void ServingThread::stop() {
    std::lock_guard stop_lock(stop_mutex_);
    // True before start and after an earlier stop; a concurrent caller waits on the mutex until
    // the join is done, then returns here.
    if (!thread_.joinable()) return;
    // Set before the write, so a thread woken by the eventfd already finds stopping() true.
    stopping_.store(true, std::memory_order_release);
    const uint64_t one = 1;
    // Never read back, and one write cannot fill an eventfd.
    [[maybe_unused]] const auto written = ::write(wakeup_.get(), &one, sizeof one);
    thread_.join();
}

}  // namespace emu
