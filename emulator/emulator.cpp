/*
 * Emulates a register bus over UDP: one thread receives datagrams, applies valid requests to the
 * registers and replies, spoiling the reply where a fault asks for it. Each pass of serve() sends
 * the delayed replies that are due and takes a bounded batch of datagrams. One mutex covers
 * registers, faults, counters and log, which callers share with that thread; the buffers and the
 * delayed heap are the thread's own and are read without it. Counter changes are followed by a
 * notify, which wakes wait_until.
 */
#include "emulator.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace emu {

namespace {

// Orders the heap of delayed replies so that the earliest due is at the front.
struct DueLater {
    template <typename Reply>
    bool operator()(const Reply &a, const Reply &b) const {
        // The standard heap functions keep the greatest element in front, so "later" has to rank
        // as smaller: due 10 comes before due 20, and equal times go by the lower sequence.
        return a.due != b.due ? a.due > b.due : a.sequence > b.sequence;
    }
};

// How many datagrams one wake-up serves before the thread looks at its timed
// queue and the stop signal again, so a flood cannot starve either.
constexpr int kDatagramsPerWakeup = 64;

// Room for one IP_PKTINFO control message, aligned as cmsg needs.
union PacketInfoControl {
    char bytes[CMSG_SPACE(sizeof(in_pktinfo))];
    cmsghdr align;
};

}  // namespace

// options_ is declared before registers_, faults_ and log_, so it is filled first; they must read
// it and not the parameter, which has been moved from.
Emulator::Emulator(Options options)
    : options_(std::move(options)),
      registers_(options_.register_bytes),
      faults_(options_.random_faults),
      log_(options_.request_log_capacity) {
    BoundSocket bound = bind_ipv4(SOCK_DGRAM, options_.bind_address, options_.port);
    socket_ = std::move(bound.socket);
    port_ = bound.port;
    // Tells each request's destination address, so the reply can leave from it.
    const int on = 1;
    if (::setsockopt(socket_.get(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0) throw_errno("IP_PKTINFO");
    thread_.start([this] { serve(); });
}

Emulator::~Emulator() { stop(); }

void Emulator::stop() { thread_.stop(); }

void Emulator::load(uint32_t address, std::span<const uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    registers_.store(address, bytes);
}

std::vector<uint8_t> Emulator::peek(uint32_t address, std::size_t count) const {
    std::vector<uint8_t> bytes(count);
    std::lock_guard lock(mutex_);
    registers_.fetch(address, bytes);
    return bytes;
}

void Emulator::script(Fault fault) {
    std::lock_guard lock(mutex_);
    faults_.push(std::move(fault));
}

void Emulator::script(std::initializer_list<Fault> faults) {
    // One lock over the whole list, so no request can draw a fault while only part of it is
    // queued.
    std::lock_guard lock(mutex_);
    for (const Fault &fault : faults) faults_.push(fault);
}

void Emulator::clear_script() {
    std::lock_guard lock(mutex_);
    faults_.clear_script();
}

std::size_t Emulator::scripted_pending() const {
    std::lock_guard lock(mutex_);
    return faults_.scripted_pending();
}

void Emulator::set_random_faults(const RandomFaults &rates) {
    std::lock_guard lock(mutex_);
    faults_.set_random(rates);
}

Counters Emulator::counters() const {
    std::lock_guard lock(mutex_);
    return counters_;
}

// done runs with mutex_ held, so calling counters() or another locking member from it would
// deadlock. It is tried before the first wait, so a condition already met returns at once.
bool Emulator::wait_until(const std::function<bool(const Counters &)> &done, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return done(counters_); });
}

std::vector<LoggedRequest> Emulator::request_log() const {
    std::lock_guard lock(mutex_);
    std::vector<LoggedRequest> entries;
    entries.reserve(log_count_);
    // The oldest entry lies log_count_ slots behind log_next_; adding the size keeps the unsigned
    // difference from wrapping. With 4 slots after 5 datagrams, next is 1 and count 4: (1 + 4 - 4)
    // % 4 = 1, so slots 1, 2, 3, 0 are read. The max avoids a modulo by zero when the capacity is
    // 0.
    const std::size_t first = (log_next_ + log_.size() - log_count_) % std::max<std::size_t>(log_.size(), 1);
    for (std::size_t i = 0; i < log_count_; ++i) {
        const LogSlot &slot = log_[(first + i) % log_.size()];
        const std::size_t kept = std::min(slot.datagram_bytes, slot.bytes.size());
        entries.push_back(
            {{slot.bytes.begin(), slot.bytes.begin() + static_cast<std::ptrdiff_t>(kept)}, slot.datagram_bytes});
    }
    return entries;
}

void Emulator::clear_request_log() {
    std::lock_guard lock(mutex_);
    log_next_ = 0;
    log_count_ = 0;
}

// ---- serving thread ----

void Emulator::serve() {
    while (!thread_.stopping()) {
        if (options_.busy_poll) {
            serve_waiting_datagrams();
            send_due_replies();
            continue;
        }
        pollfd waits[2] = {{socket_.get(), POLLIN, 0}, {thread_.wakeup_fd(), POLLIN, 0}};
        timespec until_due{};
        const bool has_due = time_until_next_due(until_due);
        // An empty queue means waiting without limit. Only this thread adds delayed replies, so
        // none can fall due unnoticed meanwhile.
        const int ready = ::ppoll(waits, 2, has_due ? &until_due : nullptr, nullptr);
        if (ready < 0) continue;  // EINTR; nothing else can fail with these arguments
        if (waits[1].revents != 0) break;
        send_due_replies();
        // Tests for any event, not just POLLIN: a pending socket error also wakes ppoll, and the
        // receive is what clears it.
        if (waits[0].revents != 0) serve_waiting_datagrams();
    }
}

bool Emulator::time_until_next_due(timespec &wait) const {
    if (delayed_.empty()) return false;
    // Clamped at zero because ppoll rejects a negative time; an overdue reply makes it return at
    // once.
    const auto left =
        std::max(delayed_.front().due - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    wait.tv_sec = static_cast<time_t>(nanoseconds / 1'000'000'000);
    wait.tv_nsec = static_cast<long>(nanoseconds % 1'000'000'000);
    return true;
}

void Emulator::serve_waiting_datagrams() {
    for (int served = 0; served < kDatagramsPerWakeup; ++served) {
        // Built afresh for each receive, since recvmsg overwrites the name and control lengths.
        sockaddr_in peer{};
        iovec buffer{receive_buffer_.data(), receive_buffer_.size()};
        PacketInfoControl control{};
        msghdr message{};
        message.msg_name = &peer;
        message.msg_namelen = sizeof peer;
        message.msg_iov = &buffer;
        message.msg_iovlen = 1;
        message.msg_control = control.bytes;
        message.msg_controllen = sizeof control.bytes;
        // MSG_TRUNC: the result is the datagram's real size, also when it did not fit.
        const ssize_t received = ::recvmsg(socket_.get(), &message, MSG_TRUNC);
        if (received < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            continue;  // EINTR, or an ICMP error left over from an earlier reply
        }
        in_addr local{};  // stays 0.0.0.0 (the kernel chooses) when no packet info came
        for (cmsghdr *item = CMSG_FIRSTHDR(&message); item != nullptr; item = CMSG_NXTHDR(&message, item)) {
            if (item->cmsg_level == IPPROTO_IP && item->cmsg_type == IP_PKTINFO) {
                in_pktinfo info;
                std::memcpy(&info, CMSG_DATA(item), sizeof info);
                // ipi_spec_dst rather than ipi_addr: for a broadcast the latter is the broadcast
                // address, which cannot be a reply's source.
                local = info.ipi_spec_dst;
            }
        }
        handle_datagram(static_cast<std::size_t>(received), peer, local);
    }
}

void Emulator::handle_datagram(std::size_t datagram_bytes, const sockaddr_in &peer, const in_addr &local) {
    // With MSG_TRUNC the size can exceed the buffer: a 3000-byte datagram gives a span of 2048
    // bytes, while datagram_bytes stays 3000.
    const auto datagram =
        std::span<const uint8_t>(receive_buffer_).first(std::min(datagram_bytes, receive_buffer_.size()));
    RequestEvent event;
    event.datagram_bytes = datagram_bytes;
    event.peer = peer;
    event.local = local;
    {
        // Held from the first count to the send, so no load() can slip between a request's store
        // and its reply, and counters() never shows a request half dealt with.
        std::lock_guard lock(mutex_);
        ++counters_.datagrams_received;
        log_datagram(datagram, datagram_bytes);
        const auto request = parse_request(datagram);
        if (!request) {
            ++counters_.datagrams_ignored;
        } else {
            event.is_request = true;
            event.kind = request->kind;
            event.id = request->id;
            event.length = request->length;
            event.address = request->address;

            // Comes before the fault is drawn, so a write whose reply is then dropped has still
            // reached the registers.
            apply_request(*request, registers_);
            ++(request->kind == RequestKind::read ? counters_.reads_served : counters_.writes_served);

            const std::size_t body_bytes = faithful_body_bytes(*request);
            // Reached by valid requests only, so ignored datagrams use up no scripted fault.
            const Fault fault = faults_.idle() ? Fault::faithful() : faults_.next(kHeaderBytes + body_bytes);
            event.fault = fault.kind;

            std::size_t reply_bytes;
            // The header claims claimed_length either way, but the body may keep its faithful
            // size: a 4-byte read claiming 200 carries 200 or 4 bytes.
            if (fault.kind == Fault::Kind::oversize_length) {
                const std::size_t sent_body =
                    fault.body == OversizeBody::claimed_bytes ? fault.claimed_length : body_bytes;
                reply_bytes = encode_reply(*request, registers_, fault.claimed_length, sent_body, reply_buffer_);
            } else {
                reply_bytes = encode_reply(*request, registers_, request->length, body_bytes, reply_buffer_);
            }
            const auto reply = std::span<const uint8_t>(reply_buffer_).first(reply_bytes);

            switch (fault.kind) {
            case Fault::Kind::none: send_reply(reply, peer, local); break;
            case Fault::Kind::drop: ++counters_.dropped; break;
            case Fault::Kind::delay:
                ++counters_.delayed;
                // The reply is already counted as delayed, so delayed minus delayed_dropped is the
                // number ever queued.
                if (delayed_.size() >= options_.max_delayed_replies) {
                    ++counters_.delayed_dropped;
                    break;
                }
                // The bytes are copied because the next request overwrites reply_buffer_.
                delayed_.push_back({std::chrono::steady_clock::now() + fault.delay,
                                    delayed_sequence_++,
                                    {reply.begin(), reply.end()},
                                    peer,
                                    local});
                std::push_heap(delayed_.begin(), delayed_.end(), DueLater{});
                break;
            case Fault::Kind::duplicate:
                ++counters_.duplicated;
                send_reply(reply, peer, local);
                send_reply(reply, peer, local);
                break;
            case Fault::Kind::truncate:
                ++counters_.truncated;
                // Clamped since first() must not go past the end; a truncate_to of 100 sends a
                // 12-byte reply whole.
                send_reply(reply.first(std::min(fault.truncate_to, reply.size())), peer, local);
                break;
            case Fault::Kind::oversize_length:
                ++counters_.oversized;
                send_reply(reply, peer, local);
                break;
            case Fault::Kind::replace:
                ++counters_.replaced;
                send_reply(fault.reply, peer, local);
                break;
            }
        }
    }
    changed_.notify_all();
    // Called without the lock, so the hook may use members such as counters() or script(). This
    // reply is already settled, so a fault scripted here applies to a later request.
    if (options_.on_request) options_.on_request(event);
}

void Emulator::send_due_replies() {
    if (delayed_.empty()) return;
    const auto now = std::chrono::steady_clock::now();
    bool sent_any = false;
    {
        std::lock_guard lock(mutex_);
        while (!delayed_.empty() && delayed_.front().due <= now) {
            // pop_heap moves the earliest reply to the back and reorders the rest; only then is
            // back() the one to send and remove.
            std::pop_heap(delayed_.begin(), delayed_.end(), DueLater{});
            send_reply(delayed_.back().bytes, delayed_.back().peer, delayed_.back().local);
            delayed_.pop_back();
            sent_any = true;
        }
    }
    if (sent_any) changed_.notify_all();
}

// Called with mutex_ held, so the counter moves together with the send.
void Emulator::send_reply(std::span<const uint8_t> reply, const sockaddr_in &peer, const in_addr &local) {
    iovec buffer{const_cast<uint8_t *>(reply.data()), reply.size()};
    msghdr message{};
    message.msg_name = const_cast<sockaddr_in *>(&peer);
    message.msg_namelen = sizeof peer;
    message.msg_iov = &buffer;
    message.msg_iovlen = 1;
    PacketInfoControl control{};
    if (local.s_addr != htonl(INADDR_ANY)) {
        message.msg_control = control.bytes;
        message.msg_controllen = sizeof control.bytes;
        cmsghdr *item = CMSG_FIRSTHDR(&message);
        item->cmsg_level = IPPROTO_IP;
        item->cmsg_type = IP_PKTINFO;
        item->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo info{};
        // On sending, ipi_spec_dst sets the source address; ipi_ifindex stays 0, which leaves the
        // interface to routing.
        info.ipi_spec_dst = local;
        std::memcpy(CMSG_DATA(item), &info, sizeof info);
    }
    const ssize_t sent = ::sendmsg(socket_.get(), &message, 0);
    ++(sent >= 0 ? counters_.replies_sent : counters_.send_failures);
}

// Called with mutex_ held.
void Emulator::log_datagram(std::span<const uint8_t> datagram, std::size_t datagram_bytes) {
    // Capacity 0 leaves no slot to write and would make the modulo below divide by zero.
    if (log_.empty()) return;
    LogSlot &slot = log_[log_next_];
    const std::size_t kept = std::min(datagram.size(), slot.bytes.size());
    std::copy_n(datagram.begin(), kept, slot.bytes.begin());
    slot.datagram_bytes = datagram_bytes;
    // Once the log is full the oldest slot is overwritten next: with 3 slots, next goes from 2 to
    // 0 and the count stays 3.
    log_next_ = (log_next_ + 1) % log_.size();
    log_count_ = std::min(log_count_ + 1, log_.size());
}

}  // namespace emu
