// RequestEvents: what the emulator's serving thread saw of each request, in
// order, collected through Options::on_request so the soak can tell which
// fault the emulator put on the reply to its n-th request.
//
// The hook runs on the serving thread after the reply (if any) went out; the
// client may already hold that reply, so wait_for() awaits the event instead
// of assuming it is there.
#ifndef SOAK_REQUEST_EVENTS_H
#define SOAK_REQUEST_EVENTS_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "emulator.h"

namespace soak {

class RequestEvents {
public:
    // The hook to hand to emu::Options::on_request; it must not outlive this object.
    std::function<void(const emu::RequestEvent &)> hook() {
        return [this](const emu::RequestEvent &event) {
            if (!event.is_request) return;
            {
                std::lock_guard lock(mutex_);
                events_.push_back(event);
            }
            arrived_.notify_all();
        };
    }

    // The index-th request event (0-based), once it has arrived; nothing when
    // it does not arrive within patience (the request never reached the emulator).
    std::optional<emu::RequestEvent> wait_for(std::size_t index, std::chrono::milliseconds patience) {
        std::unique_lock lock(mutex_);
        if (!arrived_.wait_for(lock, patience, [&] { return events_.size() > index; })) return std::nullopt;
        return events_[index];
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<emu::RequestEvent> events_;
};

}  // namespace soak

#endif  // SOAK_REQUEST_EVENTS_H
