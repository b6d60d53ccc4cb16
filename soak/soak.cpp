/*
 * Drives random register reads and writes through a relay to an in-process emulator and judges
 * each result against a shadow of the registers. run() builds the chain emulator, proxy,
 * connection, then for each transaction makes the call, waits for the emulator's own event about
 * it, updates the shadow if a write was served, and files the outcome under the fault that was
 * injected. The event and the shadow are what make the verdict independent of the status the
 * client got. print() turns the resulting Counts into text.
 */
#include "soak.h"

#include <algorithm>
#include <iomanip>
#include <random>
#include <span>
#include <stdexcept>
#include <vector>

#include "emulator.h"
#include "fault_proxy.h"
#include "request_events.h"
#include "riltobcp.h"
#include "riltobcp_protocol.h"
#include "support/shadow_registers.h"

namespace soak {

namespace {

constexpr int kHeaderBytes = RILTOBCP_HEADER_BYTES;
constexpr int kMaxLength = RILTOBCP_MAX_DATA_BYTES;
constexpr uint8_t kReadCommand = RILTOBCP_COMMAND_READ;
constexpr uint8_t kWriteCommand = RILTOBCP_COMMAND_WRITE;
// Fills the read buffer before each call, so bytes left from an earlier read cannot pass for newly
// received ones.
constexpr uint8_t kUnfilled = 0xA5;
// How long to wait for the emulator to report a request: only a request that
// never left the client takes this long.
constexpr std::chrono::milliseconds kEventPatience{5000};

using test_support::ShadowRegisters;

// One connection to the emulator, opened and connected on construction,
// disconnected and closed on destruction. The socket layer keeps a pointer
// to the address text, so the object does not move.
class Connection {
public:
    Connection(uint16_t port, std::chrono::milliseconds timeout, bool reply_match) {
        riltobcp_open(&connection_, address_, port, kMaxLength);
        // The field is in seconds: 5 ms becomes 0.005. It is set before connecting, so the calls
        // that follow use it.
        connection_.sock_udp_header.timeout = static_cast<float>(timeout.count()) / 1000.0f;
        if (connection_.packet == nullptr || riltobcp_connect(&connection_) < 0) {
            // The destructor does not run when a constructor throws, so the header has to be
            // closed by hand before leaving.
            riltobcp_close(&connection_);
            throw std::runtime_error("cannot connect to the emulator");
        }
        // Has to follow the connect: a descriptor that is not connected refuses the mask, and
        // every connect sets it back to 0.
        if (reply_match && sock_set_reply_match(&connection_.sock_udp_header, RILTOBCP_REPLY_ECHO_MASK) != 0) {
            riltobcp_close(&connection_);
            throw std::runtime_error("cannot turn the reply match on");
        }
    }
    ~Connection() {
        riltobcp_disconnect(&connection_);
        riltobcp_close(&connection_);
    }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    riltobcp_header *get() { return &connection_; }

private:
    // A writable array rather than a literal, since the socket layer's ip_address is a plain char
    // *. It is 10 bytes, terminator included.
    char address_[sizeof "127.0.0.1"] = "127.0.0.1";
    riltobcp_header connection_{};
};

// Translates the emulator's fault kind into a row of Counts::by. A kind the soak did not ask for
// stops the run instead of being counted under a wrong row.
InjectedFault injected(emu::Fault::Kind kind) {
    switch (kind) {
    case emu::Fault::Kind::none: return no_fault;
    case emu::Fault::Kind::drop: return drop;
    case emu::Fault::Kind::delay: return delay;
    case emu::Fault::Kind::duplicate: return duplicate;
    case emu::Fault::Kind::truncate: return truncate;
    default: throw std::logic_error("the soak injects no other fault");
    }
}

bool header_is_reply_to(const bcp_header &header, uint8_t command, int length, uint32_t address) {
    return header.command == command && header.length == static_cast<uint8_t>(length) && header.address == address;
}

// Expects a status below zero; SOCK_TIMEOUT (-2) is kept apart from all other failures.
Outcome negative(int status) { return status == SOCK_TIMEOUT ? timed_out : failed; }

}  // namespace

// Adds up one column of the table, over all fault rows.
uint64_t Counts::total(Outcome outcome) const {
    uint64_t sum = 0;
    for (const auto &row : by) sum += row[outcome];
    return sum;
}

Counts run(const Options &options) {
    // Declared before the emulator so that it is destroyed after it: the hook holds a pointer to
    // this object.
    RequestEvents events;
    emu::Options emulator_options;
    emulator_options.register_bytes = options.register_bytes;
    emulator_options.request_log_capacity = 0;
    emulator_options.random_faults.seed = options.seed;
    emulator_options.random_faults.drop_rate = options.fault_rate;
    emulator_options.random_faults.delay_rate = options.fault_rate;
    emulator_options.random_faults.duplicate_rate = options.fault_rate;
    emulator_options.random_faults.truncate_rate = options.fault_rate;
    emulator_options.random_faults.delay_by = options.late_by;
    emulator_options.on_request = events.hook();
    emu::Emulator emulator(std::move(emulator_options));
    ProxyFaults proxy_faults;
    // The proxy and the choices below both use a std::mt19937_64, which would give identical
    // sequences from identical seeds. XOR with different constants separates them, while the one
    // options.seed still fixes both.
    proxy_faults.seed = options.seed ^ 0x9e3779b97f4a7c15ULL;
    proxy_faults.many_copies_rate = options.many_copies_rate;
    proxy_faults.copies = options.copies;
    proxy_faults.held_copy_rate = options.held_copy_rate;
    FaultProxy proxy(emulator.port(), proxy_faults);

    Connection connection(proxy.port(), options.client_timeout, options.reply_match);
    // What the registers hold, as far as the writes the emulator served say.
    ShadowRegisters shadow(options.register_bytes);
    std::mt19937_64 choose(options.seed ^ 0x5eed50a4ULL);
    Counts counts;
    // Counts events received, not transactions: a request that never reached the emulator uses up
    // no index.
    std::size_t next_event = 0;
    std::vector<uint8_t> data;
    std::vector<uint8_t> buffer;
    const auto start = std::chrono::steady_clock::now();

    for (uint64_t i = 0; i < options.transactions; ++i) {
        // The order of the draws (direction, length, address, then data for a write) is part of
        // what a seed means; changing it gives a different run for the same seed.
        const bool write = (choose() & 1) != 0;
        // The + 1 makes both ends possible, a zero-length transfer as well as a full one.
        const int length = static_cast<int>(choose() % (kMaxLength + 1));
        // Only the start is kept in range. With 4096 registers, address 4095 and a length above 1
        // run past the end, so the shadow has to treat that as the emulator does.
        const auto address = static_cast<uint32_t>(choose() % options.register_bytes);
        int retlen = -1;
        int status;
        if (write) {
            ++counts.writes;
            data.resize(static_cast<std::size_t>(length));
            for (uint8_t &byte : data) byte = static_cast<uint8_t>(choose());
            status =
                riltobcp_write_registers(connection.get(), static_cast<int>(address), data.data(), length, &retlen);
        } else {
            ++counts.reads;
            buffer.assign(static_cast<std::size_t>(length), kUnfilled);
            status =
                riltobcp_read_registers(connection.get(), static_cast<int>(address), buffer.data(), length, &retlen);
        }

        // Which fault the emulator put on this request's reply, and whether
        // the request took effect there at all.
        InjectedFault fault = never_arrived;
        if (const auto event = events.wait_for(next_event, kEventPatience)) {
            ++next_event;
            // Catches the event list and the transactions falling out of step, which would credit
            // faults to the wrong requests from then on.
            if ((event->kind == emu::RequestKind::write) != write || event->length != length ||
                event->address != address)
                throw std::logic_error("the emulator saw another request than the one sent");
            fault = injected(event->fault);
            // Done whatever status the client got: a write whose reply was dropped ends in a
            // time-out, yet the registers have changed. A write without an event is left out of
            // the shadow.
            if (write) shadow.store(address, data);
        }

        const bcp_header &reply = connection.get()->recv_header;
        Outcome outcome;
        if (status < 0) {
            outcome = negative(status);
        } else if (write) {
            // A write brings back no data to compare, so the echoed header alone decides, and
            // there is no short outcome for it.
            outcome = header_is_reply_to(reply, kWriteCommand, length, address) ? correct : wrong_data;
        } else if (status < length + kHeaderBytes) {
            // What a short reply did copy must still be the registers' contents.
            const int arrived = std::max(status - kHeaderBytes, 0);
            // The status counts the 8 header bytes too. For length 16, a status of 20 means 12
            // data bytes arrived, and 12 are checked if the reply's own length says 16. A status
            // below 8 gives 0. Including length in the minimum keeps first() inside the buffer.
            const auto copied = static_cast<std::size_t>(std::min({static_cast<int>(reply.length), length, arrived}));
            outcome = shadow.holds(address, std::span(buffer).first(copied)) ? short_reply : wrong_data;
        } else if (shadow.holds(address, buffer) && header_is_reply_to(reply, kReadCommand, length, address)) {
            outcome = correct;
        } else {
            outcome = wrong_data;
        }
        // Each completed transaction lands in exactly one cell, so the cells add up to reads +
        // writes.
        ++counts.by[fault][outcome];
    }

    counts.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    counts.registers_match_at_end = emulator.peek(0, options.register_bytes) == shadow.all();
    // Joining the relay's thread first means no counter moves while it is read. Copies still held
    // then are in held_copies but not in copies_sent.
    proxy.stop();
    const ProxyCounters relayed = proxy.counters();
    counts.replies_copied_many_times = relayed.many_copies;
    counts.copies_held_back = relayed.held_copies;
    counts.extra_copies_sent = relayed.copies_sent;
    return counts;
}

void print(std::ostream &out, const Options &options, const Counts &counts) {
    // These tables are indexed by the enum values, so their order has to follow Outcome and
    // InjectedFault. An enumerator added without a name would leave a null pointer here.
    static const char *const outcome_names[outcome_count] = {"correct data", "negative status -2 (time-out)",
                                                             "negative status, other", "short reply",
                                                             "wrong data accepted"};
    static const char *const outcome_columns[outcome_count] = {"correct", "-2", "other<0", "short", "wrong"};
    static const char *const fault_names[fault_count] = {"none",      "drop",     "delay",
                                                         "duplicate", "truncate", "never arrived"};

    out << "soak: " << counts.transactions() << " transactions (" << counts.reads << " reads, " << counts.writes
        << " writes), seed " << options.seed << ", client time-out " << options.client_timeout.count()
        << " ms, replies dropped, delayed by " << options.late_by.count() << " ms, duplicated and truncated at "
        << options.fault_rate * 100 << "% each; " << options.many_copies_rate * 100 << "% sent " << options.copies
        << " times, " << options.held_copy_rate * 100 << "% copied once more after 1 to 3 later requests"
        << (options.reply_match ? "; reply match on" : "") << "\n";
    for (int outcome = 0; outcome < outcome_count; ++outcome)
        out << "  " << std::left << std::setw(32) << outcome_names[outcome] << std::right << std::setw(8)
            << counts.total(static_cast<Outcome>(outcome)) << "\n";

    out << "by injected fault:\n  " << std::left << std::setw(15) << "fault" << std::right;
    for (const char *column : outcome_columns) out << std::setw(10) << column;
    out << "\n";
    for (int fault = 0; fault < fault_count; ++fault) {
        out << "  " << std::left << std::setw(15) << fault_names[fault] << std::right;
        for (int outcome = 0; outcome < outcome_count; ++outcome) out << std::setw(10) << counts.by[fault][outcome];
        out << "\n";
    }
    out << "relay: " << counts.replies_copied_many_times << " replies sent " << options.copies << " times, "
        << counts.copies_held_back << " copies held back, " << counts.extra_copies_sent << " extra datagrams in all\n";
    out << "registers at the end: " << (counts.registers_match_at_end ? "match the shadow" : "DIFFER from the shadow")
        << "\n";
    // fixed and the precision stay set on the stream after this line; the percentages above are
    // printed earlier, in the format the caller left.
    out << "elapsed: " << std::fixed << std::setprecision(1) << counts.seconds << " s\n";
    out << (counts.failed_check() ? "FAILED" : "passed") << "\n";
}

}  // namespace soak
