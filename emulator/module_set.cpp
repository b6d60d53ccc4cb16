/*
 * Runs several emulated modules in one of two ways. With serving_threads 0 each module is an
 * Emulator of its own in emulators_; otherwise the modules sit in shared_ and a few threads in
 * threads_ answer for them. Only one of the two is filled, so the accessors choose by whether
 * emulators_ is empty. In shared mode the sockets are bound first, then dealt out to threads, and
 * the threads start last; stop() wakes and joins them.
 */
#include "module_set.h"

#include "server_socket.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <stdexcept>
#include <system_error>

namespace emu {

namespace {

// Port 0 stays 0 for each module, so the system picks each port. Otherwise ports are consecutive:
// base 5000 gives module 3 port 5003. The constructor has checked the last port, so the cast does
// not wrap.
uint16_t module_port(const Options &module, std::size_t index) {
    return module.port == 0 ? 0 : static_cast<uint16_t>(module.port + index);
}

// As the emulator: one wake-up serves at most this many datagrams of a socket.
constexpr int kDatagramsPerWakeup = 64;

}  // namespace

// A module served by a shared thread: its socket and its registers.
struct ModuleSet::SharedModule {
    explicit SharedModule(std::size_t register_bytes) : registers(register_bytes) {}

    UniqueFd socket;
    uint16_t port = 0;
    mutable std::mutex mutex;  // guards registers against load/peek from other threads
    RegisterSpace registers;
    // Atomic because requests_served() reads it without taking the mutex.
    std::atomic<uint64_t> served{0};
};

// One serving thread and the modules dealt to it. The pointers are not owned: shared_ holds the
// modules and must outlive the running thread. No module belongs to two threads, so each socket
// has a single reader.
struct ModuleSet::SharedThread {
    std::vector<SharedModule *> modules;
    UniqueFd wakeup;  // eventfd that stop() signals
    std::atomic<bool> stopping{false};
    bool busy_poll = false;
    std::thread thread;

    // Answers what waits on one module's socket; false when nothing was there.
    static bool serve_waiting(SharedModule &module) {
        std::array<uint8_t, 2048> datagram;
        std::array<uint8_t, kMaxPacketBytes> reply;
        bool any = false;
        // The limit keeps a busy socket from starving the thread's other modules. What is left
        // stays queued, and the next ppoll or busy-poll round comes back to it.
        for (int served = 0; served < kDatagramsPerWakeup; ++served) {
            sockaddr_in peer{};
            socklen_t peer_size = sizeof peer;
            const ssize_t received = ::recvfrom(module.socket.get(), datagram.data(), datagram.size(), MSG_TRUNC,
                                                reinterpret_cast<sockaddr *>(&peer), &peer_size);
            if (received < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) return any;
                continue;  // EINTR, or an ICMP error left over from an earlier reply
            }
            any = true;
            // MSG_TRUNC makes recvfrom return the datagram's full length: for 3000 bytes it says
            // 3000 though the buffer holds 2048, so the span must be capped.
            const auto bytes =
                std::span<const uint8_t>(datagram).first(std::min(static_cast<std::size_t>(received), datagram.size()));
            const auto request = parse_request(bytes);
            if (!request) continue;
            std::size_t reply_bytes;
            {
                // Held over both steps, so that a load() from another thread cannot change the
                // registers between applying the request and encoding its reply. The send happens
                // after the lock is released.
                std::lock_guard lock(module.mutex);
                apply_request(*request, module.registers);
                reply_bytes =
                    encode_reply(*request, module.registers, request->length, faithful_body_bytes(*request), reply);
            }
            // Counted before the send, so a reply that fails to go out still counts as served.
            module.served.fetch_add(1, std::memory_order_relaxed);
            ::sendto(module.socket.get(), reply.data(), reply_bytes, 0, reinterpret_cast<const sockaddr *>(&peer),
                     sizeof peer);
        }
        return any;
    }

    void serve() {
        // waits[i] belongs to modules[i], and the wake-up descriptor comes last; the loop below
        // relies on that order.
        std::vector<pollfd> waits;
        for (SharedModule *module : modules) waits.push_back({module->socket.get(), POLLIN, 0});
        waits.push_back({wakeup.get(), POLLIN, 0});
        while (!stopping.load(std::memory_order_acquire)) {
            // Busy polling never sleeps in ppoll and does not look at the eventfd, so the stopping
            // flag alone ends it.
            if (busy_poll) {
                for (SharedModule *module : modules) serve_waiting(*module);
                continue;
            }
            if (::ppoll(waits.data(), waits.size(), nullptr, nullptr) < 0) continue;  // EINTR
            if (waits.back().revents != 0) break;
            // Any event counts, not just POLLIN: a pending socket error shows as POLLERR, and the
            // recvfrom in serve_waiting collects it. Left alone, it would make ppoll return at
            // once every time.
            for (std::size_t i = 0; i < modules.size(); ++i)
                if (waits[i].revents != 0) serve_waiting(*modules[i]);
        }
    }
};

ModuleSet::ModuleSet(ModuleSetOptions options) : options_(std::move(options)) {
    const std::size_t count = options_.modules;
    // Must come before the port check, where count - 1 would wrap around for 0.
    if (count == 0) throw std::invalid_argument("a module set needs at least one module");
    // Port 65530 with 6 modules ends at 65535 and passes; a seventh module throws.
    if (options_.module.port != 0 && options_.module.port + (count - 1) > 65535)
        throw std::invalid_argument("ports " + std::to_string(options_.module.port) + " to " +
                                    std::to_string(options_.module.port + count - 1) + " go beyond 65535");
    if (options_.serving_threads == 0) {
        emulators_.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            Options module = options_.module;
            module.port = module_port(options_.module, i);
            emulators_.push_back(std::make_unique<Emulator>(std::move(module)));
        }
        return;
    }
    if (options_.module.random_faults.any())
        throw std::invalid_argument("modules on shared threads answer without faults");
    start_shared();
}

// Sockets and thread objects are all set up before the first thread runs, so a failure in that
// part throws with nothing serving yet.
void ModuleSet::start_shared() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    if (inet_pton(AF_INET, options_.module.bind_address.c_str(), &address.sin_addr) != 1)
        throw std::invalid_argument("not a dotted IPv4 address: " + options_.module.bind_address);
    for (std::size_t i = 0; i < options_.modules; ++i) {
        auto module = std::make_unique<SharedModule>(options_.module.register_bytes);
        module->socket.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!module->socket.valid()) throw_errno("socket");
        address.sin_port = htons(module_port(options_.module, i));
        if (::bind(module->socket.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
            throw_errno("bind");
        // Reads the port back, since with port 0 only the system knows which one it chose.
        sockaddr_in bound{};
        socklen_t bound_size = sizeof bound;
        if (::getsockname(module->socket.get(), reinterpret_cast<sockaddr *>(&bound), &bound_size) != 0)
            throw_errno("getsockname");
        module->port = ntohs(bound.sin_port);
        shared_.push_back(std::move(module));
    }
    // More threads than modules would leave some with nothing to serve.
    const std::size_t thread_count = std::min(options_.serving_threads, options_.modules);
    for (std::size_t t = 0; t < thread_count; ++t) {
        auto thread = std::make_unique<SharedThread>();
        thread->busy_poll = options_.module.busy_poll;
        thread->wakeup.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!thread->wakeup.valid()) {
            stop();
            throw_errno("eventfd");
        }
        // Deals modules out in turn: 5 modules on 2 threads give 0, 2, 4 to the first and 1, 3 to
        // the second.
        for (std::size_t i = t; i < shared_.size(); i += thread_count) thread->modules.push_back(shared_[i].get());
        threads_.push_back(std::move(thread));
    }
    // Started last because serve() reads its module list without a lock.
    for (auto &thread : threads_) thread->thread = std::thread(&SharedThread::serve, thread.get());
}

ModuleSet::~ModuleSet() { stop(); }

// Threads that never started or were already joined are skipped, so the destructor may call this
// again after an explicit stop().
void ModuleSet::stop() {
    for (auto &emulator : emulators_) emulator->stop();
    for (auto &thread : threads_) {
        if (!thread->thread.joinable()) continue;
        thread->stopping.store(true, std::memory_order_release);
        // An eventfd takes an 8-byte count. serve() does not read it back, so it stays readable
        // and wakes ppoll even if the thread gets there later.
        const uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(thread->wakeup.get(), &one, sizeof one);
        thread->thread.join();
    }
}

std::size_t ModuleSet::size() const { return options_.modules; }

// An index past the last module makes at() throw std::out_of_range, here and in the accessors
// below.
uint16_t ModuleSet::port(std::size_t module) const {
    return emulators_.empty() ? shared_.at(module)->port : emulators_.at(module)->port();
}

void ModuleSet::load(std::size_t module, uint32_t address, std::span<const uint8_t> bytes) {
    if (!emulators_.empty()) return emulators_.at(module)->load(address, bytes);
    SharedModule &shared = *shared_.at(module);
    // The serving thread takes the same mutex, so a request sees either none or all of these
    // bytes.
    std::lock_guard lock(shared.mutex);
    shared.registers.store(address, bytes);
}

std::vector<uint8_t> ModuleSet::peek(std::size_t module, uint32_t address, std::size_t count) const {
    if (!emulators_.empty()) return emulators_.at(module)->peek(address, count);
    // Allocated before the lock is taken, so a large count does not hold up the serving thread.
    std::vector<uint8_t> bytes(count);
    const SharedModule &shared = *shared_.at(module);
    std::lock_guard lock(shared.mutex);
    shared.registers.fetch(address, bytes);
    return bytes;
}

uint64_t ModuleSet::requests_served(std::size_t module) const {
    if (!emulators_.empty()) return emulators_.at(module)->counters().requests_served();
    return shared_.at(module)->served.load(std::memory_order_relaxed);
}

Emulator &ModuleSet::emulator(std::size_t module) {
    // Shared modules are bare sockets and registers, so there is no Emulator to hand out.
    if (emulators_.empty()) throw std::logic_error("modules on shared threads have no emulator of their own");
    return *emulators_.at(module);
}

}  // namespace emu
