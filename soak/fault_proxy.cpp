/*
 * Relays datagrams between loopback clients and an emulator, giving each client address its own
 * connected socket so that a reply can be led back to whoever asked. The constructor binds the
 * client-facing socket and starts a thread in serve(), which polls both sides: a request passes
 * through upstream_for() to the emulator, a reply through relay_reply(), which may add copies. The
 * socket list, held copies, clock and random generator belong to that thread while it runs and
 * have no lock; the counters are atomic because counters() reads them from outside. stop() joins
 * the thread and has to come before the descriptors are closed.
 */
#include "fault_proxy.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace soak {

namespace {

constexpr std::size_t kMaxUpstreams = 256;

[[noreturn]] void throw_errno(const char *what) { throw std::system_error(errno, std::generic_category(), what); }

sockaddr_in loopback(uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    return addr;
}

bool same_client(const sockaddr_in &a, const sockaddr_in &b) {
    return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

}  // namespace

FaultProxy::FaultProxy(uint16_t emulator_port, const ProxyFaults &faults)
    : faults_(faults), emulator_(loopback(emulator_port)), random_(faults.seed) {
    socket_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socket_ < 0) throw_errno("proxy socket");
    sockaddr_in addr = loopback(0);
    if (bind(socket_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) throw_errno("proxy bind");
    socklen_t len = sizeof addr;
    // Binding to port 0 lets the kernel pick a free port; only getsockname tells which one, for
    // port() to hand out.
    getsockname(socket_, reinterpret_cast<sockaddr *>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    wakeup_ = eventfd(0, EFD_CLOEXEC);
    if (wakeup_ < 0) throw_errno("proxy eventfd");
    // Started last, because serve() polls socket_ and wakeup_ from its first pass.
    thread_ = std::thread([this] { serve(); });
}

FaultProxy::~FaultProxy() {
    stop();
    for (const Upstream &upstream : upstreams_) close(upstream.fd);
    if (wakeup_ >= 0) close(wakeup_);
    if (socket_ >= 0) close(socket_);
}

void FaultProxy::stop() {
    if (!thread_.joinable()) return;
    // An eventfd write needs 8 bytes, hence the uint64_t. serve() never reads the value back, so
    // wakeup_ stays readable and the signal is seen even if the thread is not inside poll() at
    // this moment.
    const uint64_t one = 1;
    (void)!write(wakeup_, &one, sizeof one);
    thread_.join();
}

ProxyCounters FaultProxy::counters() const {
    return {requests_.load(), replies_.load(), many_copies_.load(), held_copies_.load(), copies_sent_.load()};
}

// The returned reference points into upstreams_ and is good only until the next call, which may
// erase or append entries.
FaultProxy::Upstream &FaultProxy::upstream_for(const sockaddr_in &client) {
    ++clock_;
    for (Upstream &upstream : upstreams_) {
        if (same_client(upstream.client, client)) {
            upstream.last_used = clock_;
            return upstream;
        }
    }
    // clock_ grows by one a call, so no two entries share a last_used and the minimum is the
    // client silent for longest.
    if (upstreams_.size() >= kMaxUpstreams) {
        auto oldest = std::min_element(upstreams_.begin(), upstreams_.end(),
                                       [](const Upstream &a, const Upstream &b) { return a.last_used < b.last_used; });
        close(oldest->fd);
        upstreams_.erase(oldest);
    }
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Connecting fixes the peer: send() then needs no address, and recv() takes datagrams from the
    // emulator's port only.
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr *>(&emulator_), sizeof emulator_) != 0)
        throw_errno("proxy upstream");
    upstreams_.push_back({fd, client, clock_});
    return upstreams_.back();
}

void FaultProxy::send_to_client(const sockaddr_in &client, const uint8_t *bytes, std::size_t size) {
    sendto(socket_, bytes, size, 0, reinterpret_cast<const sockaddr *>(&client), sizeof client);
}

void FaultProxy::relay_reply(const Upstream &upstream, const uint8_t *bytes, std::size_t size) {
    ++replies_;
    send_to_client(upstream.client, bytes, size);
    // One draw decides both faults, so a reply never gets both. With rates 0.002 and 0.01, a draw
    // below 0.002 sends many copies and one from 0.002 up to 0.012 holds a copy back. The reply
    // itself has already gone out, so copies = 100 adds 99.
    const double draw = std::uniform_real_distribution<double>(0, 1)(random_);
    if (draw < faults_.many_copies_rate) {
        ++many_copies_;
        for (int copy = 1; copy < faults_.copies; ++copy) {
            send_to_client(upstream.client, bytes, size);
            ++copies_sent_;
        }
    } else if (draw < faults_.many_copies_rate + faults_.held_copy_rate) {
        ++held_copies_;
        const int later = std::uniform_int_distribution<int>(1, faults_.hold_up_to)(random_);
        // requests_ is also the index of the next request. After the first request it is 1, so
        // later = 1 gives due_request 1, released by the second request, and later = 3 gives 3,
        // released by the fourth.
        held_.push_back({requests_.load() + static_cast<uint64_t>(later) - 1, {bytes, bytes + size}, upstream.client});
    }
}

void FaultProxy::serve() {
    uint8_t buf[2048];
    std::vector<pollfd> waits;
    for (;;) {
        waits.assign({{wakeup_, POLLIN, 0}, {socket_, POLLIN, 0}});
        for (const Upstream &upstream : upstreams_) waits.push_back({upstream.fd, POLLIN, 0});
        // After a failed poll, such as one interrupted by a signal, revents say nothing, so the
        // pass starts over.
        if (poll(waits.data(), waits.size(), -1) < 0) continue;
        if (waits[0].revents != 0) return;
        if (waits[1].revents & POLLIN) {
            sockaddr_in client{};
            socklen_t client_len = sizeof client;
            const ssize_t n = recvfrom(socket_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&client), &client_len);
            if (n >= 0) {
                // Copies held for this request go out first: they arrive while it waits.
                const uint64_t index = requests_.load();
                for (auto it = held_.begin(); it != held_.end();) {
                    if (it->due_request <= index) {
                        send_to_client(it->client, it->bytes.data(), it->bytes.size());
                        ++copies_sent_;
                        it = held_.erase(it);
                    } else {
                        ++it;
                    }
                }
                ++requests_;
                send(upstream_for(client).fd, buf, static_cast<std::size_t>(n), 0);
            }
        }
        // Upstream sockets may have been added or closed above: only the ones
        // polled are looked at, by descriptor.
        for (std::size_t i = 2; i < waits.size(); ++i) {
            if ((waits[i].revents & POLLIN) == 0) continue;
            const auto upstream = std::find_if(upstreams_.begin(), upstreams_.end(),
                                               [&](const Upstream &u) { return u.fd == waits[i].fd; });
            if (upstream == upstreams_.end()) continue;
            // A descriptor closed above may have had its number reused by a new upstream socket,
            // which then matches here with nothing to read; MSG_DONTWAIT keeps that from blocking
            // the thread.
            const ssize_t n = recv(upstream->fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n >= 0) relay_reply(*upstream, buf, static_cast<std::size_t>(n));
        }
    }
}

}  // namespace soak
