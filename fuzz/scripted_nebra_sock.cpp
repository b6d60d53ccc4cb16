/*
 * Answers connects, sends and receives from the fuzz input and keeps a log of what was asked and
 * how it ended. A member fills in a Call, and finish logs it before returning or throwing, so
 * failed calls show up too. The input, the log and the list of made sockets are shared by all
 * sockets, so begin must run before the first one is constructed.
 */
#include "scripted_nebra_sock.h"

#include <cstring>
#include <new>
#include <stdexcept>

#include "Sock.h"
#include "fuzz_check.h"

namespace fuzz_nebra {

namespace {

enum class Outcome { healthy, timeout, any_result, sock_exception, other_exception };

fuzz_support::ByteReader *input = nullptr;
std::vector<Call> log;
std::vector<NEBRA::Sock *> made;

Outcome next_outcome() {
    switch (input->u8() % 8) {
    case 4: return Outcome::timeout;
    case 5: return Outcome::any_result;
    case 6: return Outcome::sock_exception;
    case 7: return Outcome::other_exception;
    default: return Outcome::healthy;
    }
}

Call call_of(Operation operation) {
    Call call;
    call.operation = operation;
    return call;
}

// Ends the call as the outcome says; returns the result to give back.
int finish(Call call, Outcome outcome, int healthy_result) {
    switch (outcome) {
    case Outcome::healthy: call.result = healthy_result; break;
    case Outcome::timeout: call.result = NEBRA::Sock::Timeout; break;
    case Outcome::any_result: call.result = input->i32_be(); break;
    case Outcome::sock_exception: {
        const std::string text = input->text();
        call.ending = Ending::threw_sock_exception;
        // Cut at the first NUL, so "ab\0c" is logged and thrown as "ab"; without one, find returns
        // npos and substr keeps the whole text.
        call.message = text.substr(0, text.find('\0'));
        log.push_back(call);
        throw NEBRA::SockException(log.back().message);
    }
    case Outcome::other_exception:
        call.ending = Ending::threw_other;
        log.push_back(call);
        if (call.operation == Operation::construct) throw std::bad_alloc();
        throw std::runtime_error("scripted failure");
    }
    log.push_back(std::move(call));
    return log.back().result;
}

}  // namespace

void begin(fuzz_support::ByteReader &reader) {
    input = &reader;
    log.clear();
}

const std::vector<Call> &calls() { return log; }

// Sockets must come from new and not be deleted elsewhere: the destructor leaves its pointer in
// made, and this would delete it again.
void release_sockets() {
    for (NEBRA::Sock *sock : made) delete sock;
    made.clear();
}

}  // namespace fuzz_nebra

namespace NEBRA {

using fuzz_nebra::Call;
using fuzz_nebra::Operation;

Sock::Sock() {
    const auto outcome = fuzz_nebra::next_outcome();
    fuzz_nebra::finish(fuzz_nebra::call_of(Operation::construct), outcome, 0);
    // Reached only when finish returns. After a throw the object never came into being, and
    // listing it would leave release_sockets a dangling pointer.
    fuzz_nebra::made.push_back(this);
}

Sock::~Sock() = default;

void Sock::setTimeout(double seconds) { timeout_seconds_ = seconds; }

int Sock::connect(std::string address, int port) {
    Call call = fuzz_nebra::call_of(Operation::connect);
    call.address = address;
    call.port = port;
    return fuzz_nebra::finish(std::move(call), fuzz_nebra::next_outcome(), 0);
}

int Sock::sendAll(const uint32_t *buf, int len) const {
    FUZZ_CHECK(buf != nullptr && len >= 0);
    Call call = fuzz_nebra::call_of(Operation::send);
    call.length = len;
    const auto *bytes = reinterpret_cast<const uint8_t *>(buf);
    call.bytes.assign(bytes, bytes + len);
    return fuzz_nebra::finish(std::move(call), fuzz_nebra::next_outcome(), len);
}

int Sock::recvAll(uint32_t *buf, int len) const {
    FUZZ_CHECK(buf != nullptr && len >= 0);
    // Drawn before the buffer is touched, because it decides whether data follows. A byte of 13
    // gives 13 % 8 = 5, any_result: the data is read next, then the result.
    const auto outcome = fuzz_nebra::next_outcome();
    auto *bytes = reinterpret_cast<uint8_t *>(buf);
    if (outcome == fuzz_nebra::Outcome::healthy || outcome == fuzz_nebra::Outcome::any_result) {
        const std::vector<uint8_t> arrived = fuzz_nebra::input->bytes(static_cast<std::size_t>(len));
        // Clearing first makes the write cover all len bytes even if fewer arrived.
        std::memset(bytes, 0, static_cast<std::size_t>(len));
        if (!arrived.empty()) std::memcpy(bytes, arrived.data(), arrived.size());
    }
    Call call = fuzz_nebra::call_of(Operation::receive);
    call.length = len;
    call.bytes.assign(bytes, bytes + len);
    return fuzz_nebra::finish(std::move(call), outcome, len);
}

}  // namespace NEBRA
