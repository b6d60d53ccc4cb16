// A loopback UDP peer that answers each request after a plan: how many copies
// of the reply to send, how long to hold them, or until which later request
// arrives. It stands in for a module on a network that duplicates and delays.
//
// The n-th request (counting from 0) is answered with the request's bytes,
// '#' and n, so a client that knows how many requests it sent can tell its
// own reply from another one, even when every request is the same.
//
// One thread serves; it waits in ppoll on the socket, a stop eventfd and the
// next reply due, so it never sleeps past what it has to do and the
// destructor ends it promptly.
#ifndef TESTS_SOCK_REPLY_SCRIPT_PEER_H
#define TESTS_SOCK_REPLY_SCRIPT_PEER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace reply_script {

inline long long monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

inline std::string reply_to(const std::string &request, uint64_t index) {
    return request + "#" + std::to_string(index);
}

// What to send for one request. Every datagram is the same reply.
struct Answer {
    int copies = 1;                     // datagrams in all (0: no reply)
    std::chrono::nanoseconds delay{0};  // the first one leaves this late
    std::chrono::nanoseconds gap{0};    // between one copy and the next
    // When above 0: every copy but the first waits until the request that
    // many requests later arrives, and leaves just before that one's answer.
    int extra_copies_after_requests = 0;
};

using Plan = std::function<Answer(uint64_t index)>;

class Peer {
public:
    // port 0: an ephemeral port.
    explicit Peer(Plan plan, uint16_t port = 0)
        : socket_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)),
          stop_(eventfd(0, EFD_CLOEXEC)),
          plan_(std::move(plan)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        bound_ = bind(socket_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
        socklen_t len = sizeof addr;
        getsockname(socket_, reinterpret_cast<sockaddr *>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~Peer() {
        const uint64_t one = 1;
        (void)!write(stop_, &one, sizeof one);
        thread_.join();
        close(socket_);
        close(stop_);
    }
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    bool bound() const { return bound_; }
    uint16_t port() const { return port_; }
    uint64_t requests() const { return requests_.load(); }
    uint64_t datagrams_sent() const { return sent_.load(); }

    // When each request's first reply datagram left (monotonic ns), by index.
    std::vector<long long> first_reply_times() const {
        std::lock_guard lock(mutex_);
        return first_sent_;
    }

private:
    struct Pending {
        long long due_ns;      // by time, or
        uint64_t due_request;  // on this request's arrival (when above 0)
        uint64_t index;
        bool first;
        std::string bytes;
        sockaddr_in to;
    };

    void serve() {
        char buf[2048];
        for (;;) {
            std::vector<pollfd> waits = {{socket_, POLLIN, 0}, {stop_, POLLIN, 0}};
            timespec wait{};
            const timespec *timeout = nullptr;
            long long next_due = -1;
            for (const Pending &p : pending_)
                if (p.due_request == 0 && (next_due < 0 || p.due_ns < next_due)) next_due = p.due_ns;
            if (next_due >= 0) {
                const long long left = std::max(0LL, next_due - monotonic_ns());
                wait = {static_cast<time_t>(left / 1000000000LL), static_cast<long>(left % 1000000000LL)};
                timeout = &wait;
            }
            if (ppoll(waits.data(), waits.size(), timeout, nullptr) < 0) continue;
            if (waits[1].revents != 0) return;
            send_due(monotonic_ns(), 0);
            if ((waits[0].revents & POLLIN) == 0) continue;
            sockaddr_in from{};
            socklen_t from_len = sizeof from;
            const ssize_t n = recvfrom(socket_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &from_len);
            if (n < 0) continue;
            const uint64_t index = requests_.fetch_add(1);
            send_due(0, index);  // copies held for this request go first
            const Answer answer = plan_(index);
            const std::string reply = reply_to(std::string(buf, static_cast<std::size_t>(n)), index);
            const long long now = monotonic_ns();
            for (int copy = 0; copy < answer.copies; ++copy) {
                Pending p{now + answer.delay.count() + copy * answer.gap.count(), 0, index, copy == 0, reply, from};
                if (copy > 0 && answer.extra_copies_after_requests > 0)
                    p.due_request = index + static_cast<uint64_t>(answer.extra_copies_after_requests);
                pending_.push_back(std::move(p));
            }
            send_due(monotonic_ns(), 0);
        }
    }

    // Sends what is due by now_ns (by time) or on request `arrived` (when above 0).
    void send_due(long long now_ns, uint64_t arrived) {
        std::vector<Pending> later;
        for (Pending &p : pending_) {
            const bool due = p.due_request > 0 ? p.due_request == arrived : (arrived == 0 && p.due_ns <= now_ns);
            if (!due) {
                later.push_back(std::move(p));
                continue;
            }
            if (p.first) {
                std::lock_guard lock(mutex_);
                if (first_sent_.size() <= p.index) first_sent_.resize(p.index + 1, 0);
                first_sent_[p.index] = monotonic_ns();
            }
            sendto(socket_, p.bytes.data(), p.bytes.size(), 0, reinterpret_cast<const sockaddr *>(&p.to), sizeof p.to);
            ++sent_;
        }
        pending_ = std::move(later);
    }

    int socket_;
    int stop_;
    Plan plan_;
    bool bound_ = false;
    uint16_t port_ = 0;
    std::vector<Pending> pending_;  // the serving thread's own
    std::atomic<uint64_t> requests_{0};
    std::atomic<uint64_t> sent_{0};
    mutable std::mutex mutex_;
    std::vector<long long> first_sent_;
    std::thread thread_;
};

}  // namespace reply_script

#endif
