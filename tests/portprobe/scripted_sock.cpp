/*
 * Plays a script in place of the network and records what was asked of it. load() resets one
 * global state; after that the Sock constructor registers the object, and connect, sendAll and
 * recvAll each turn their arguments into text, pass it to take_step() to be recorded and matched
 * with the next step, and let play() return or throw what that step says. The state is not locked,
 * and load() has to run before the Sock under test is constructed, because a reset also forgets
 * the registered object.
 */
#include "scripted_sock.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>

#include "Sock.h"

namespace scripted_sock {
namespace {

struct State {
    Script script;
    std::size_t next_step = 0;
    const NEBRA::Sock *object = nullptr;
    Recording recording;
};

State &state() {
    static State instance;
    return instance;
}

const char *name_of(Operation operation) {
    switch (operation) {
    case Operation::connect: return "connect";
    case Operation::sendAll: return "sendAll";
    case Operation::recvAll: return "recvAll";
    }
    return "?";
}

// Cannot return, so `nothing` would also end in a runtime_error; both callers rule it out first.
[[noreturn]] void throw_as(Throw kind, const std::string &message) {
    switch (kind) {
    case Throw::sock_exception: throw NEBRA::SockException(message);
    case Throw::bad_alloc: throw std::bad_alloc();
    case Throw::other:
    case Throw::nothing: break;
    }
    throw std::runtime_error(message);
}

// Records the call and hands back its step, or null when it does not fit.
const Step *take_step(const NEBRA::Sock *object, Operation operation, std::string call) {
    State &s = state();
    if (object != s.object) s.recording.one_object = false;
    // Recorded before the step is checked, so a call that does not fit still shows in its place.
    s.recording.calls.push_back(call);
    if (s.next_step >= s.script.steps.size()) {
        s.recording.problems.push_back("call after the script ended: " + call);
        return nullptr;
    }
    // The step is used up even when the operation does not match, so the next call is compared
    // with the following step. The pointer handed back points into the loaded script and is valid
    // until the next load().
    const Step &step = s.script.steps[s.next_step++];
    if (step.operation != operation) {
        s.recording.problems.push_back(std::string("expected ") + name_of(step.operation) + ", got " + call);
        return nullptr;
    }
    return &step;
}

int play(const Step *step) {
    if (step == nullptr) return -1;
    if (step->throws != Throw::nothing) throw_as(step->throws, step->message);
    return step->result;
}

std::string hex_bytes(const void *data, int len) {
    std::string text;
    const auto *bytes = static_cast<const uint8_t *>(data);
    for (int i = 0; i < len; ++i) {
        // Room for a space, two hex digits and the ending zero.
        char byte[4];
        std::snprintf(byte, sizeof byte, i == 0 ? "%02x" : " %02x", bytes[i]);
        text += byte;
    }
    return text;
}

}  // namespace

void load(Script script) {
    state() = State{};
    state().script = std::move(script);
}

const Recording &recording() { return state().recording; }

}  // namespace scripted_sock

// ---- the stand-in members of NEBRA::Sock ----

namespace NEBRA {

using scripted_sock::Operation;
using scripted_sock::state;

Sock::Sock() {
    const scripted_sock::Script &script = state().script;
    if (script.constructor_throws != scripted_sock::Throw::nothing)
        scripted_sock::throw_as(script.constructor_throws, script.constructor_message);
    state().object = this;
    ++state().recording.constructed;
}

Sock::~Sock() { ++state().recording.destroyed; }

void Sock::setTimeout(double seconds) { timeout_seconds_ = seconds; }

int Sock::connect(std::string address, int port) {
    return scripted_sock::play(
        scripted_sock::take_step(this, Operation::connect, "connect(" + address + ", " + std::to_string(port) + ")"));
}

int Sock::sendAll(const uint32_t *buf, int len) const {
    // A negative length is shown, but no byte is read then.
    const std::string bytes = len > 0 ? ": " + scripted_sock::hex_bytes(buf, len) : "";
    return scripted_sock::play(
        scripted_sock::take_step(this, Operation::sendAll, "sendAll(" + std::to_string(len) + bytes + ")"));
}

int Sock::recvAll(uint32_t *buf, int len) const {
    const scripted_sock::Step *step =
        scripted_sock::take_step(this, Operation::recvAll, "recvAll(" + std::to_string(len) + ")");
    // The buffer is filled before play() decides on result or exception, so bytes arrive even with
    // a result of -1. A call that does not fit leaves the buffer untouched.
    if (step != nullptr && len > 0) {
        if (step->fill_to_len) {
            std::memset(buf, 0xA5, static_cast<std::size_t>(len));
        } else {
            const std::size_t stored = std::min(step->fill.size(), static_cast<std::size_t>(len));
            if (stored > 0) std::memcpy(buf, step->fill.data(), stored);
        }
    }
    return scripted_sock::play(step);
}

}  // namespace NEBRA
