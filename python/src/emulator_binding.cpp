// riltobcp._riltobcp._Emulator: the module emulator (emu::Emulator and,
// optionally, emu::DataPort) running in this process; riltobcp/_emulator.py
// adds the register map's initial values on top.
//
// The emulator serves on threads of its own that never touch Python, so
// scripts and their modules run against it on any number of threads.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "arguments.h"
#include "bindings.h"
#include "command_line.h"
#include "data_port.h"
#include "emulator.h"
#include "python_errors.h"

namespace py = pybind11;

namespace riltobcp_python {

namespace {

// Refuses anything outside 0 to 86400 seconds (both ends allowed) before converting, because
// casting a double that does not fit the integer count would be undefined. `what` names the
// argument in the error text. 0.2 becomes 200000000 ns; a fraction of a nanosecond is cut off.
std::chrono::nanoseconds seconds_to_duration(double seconds, const char *what) {
    // Written as !(seconds >= 0) rather than seconds < 0 so that NaN, which fails both
    // comparisons, is refused as well.
    if (!(seconds >= 0) || !std::isfinite(seconds) || seconds > 86400)
        raise_value_error(std::string(what) + " " + py::str(py::float_(seconds)).cast<std::string>() +
                          " s is not 0 to a day");
    // A full day is 86400000000000 ns, well within a 64-bit count, so the cast cannot overflow.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
}

// The random-fault settings as Python gave them, still unchecked; random_faults() turns them into
// the engine's form. The binding lambdas fill this struct by position, so the order of its fields
// matters: swapping two of the doubles would still compile and would silently swap their meaning.
struct FaultRates {
    double drop_rate = 0, delay_rate = 0, duplicate_rate = 0, truncate_rate = 0, oversize_rate = 0;
    // In seconds, unlike the rates above, which are probabilities from 0 to 1.
    double delay = 0.2;
    unsigned long long seed = 1;
};

// Checks in two stages: fault_rate() takes each rate by itself and gets its name for the error
// text, then invalid_rates_reason() judges the finished set. Nothing reaches the engine until both
// have passed, so a refused call leaves the rates in force as they were.
emu::RandomFaults random_faults(const FaultRates &given) {
    emu::RandomFaults rates;
    rates.seed = given.seed;
    rates.drop_rate = fault_rate(given.drop_rate, "drop_rate");
    rates.delay_rate = fault_rate(given.delay_rate, "delay_rate");
    rates.duplicate_rate = fault_rate(given.duplicate_rate, "duplicate_rate");
    rates.truncate_rate = fault_rate(given.truncate_rate, "truncate_rate");
    rates.oversize_rate = fault_rate(given.oversize_rate, "oversize_rate");
    rates.delay_by = seconds_to_duration(given.delay, "delay");
    // Catches what the single checks cannot see: drop_rate 0.6 and delay_rate 0.6 are each in
    // range, but together they make 1.2, and one request draws at most one fault. A null reason
    // means the set is accepted.
    if (const char *reason = emu::invalid_rates_reason(rates)) raise_value_error(reason);
    return rates;
}

// Looks the name up by exact, case-sensitive comparison. A new fault needs a row in this table and
// a mention in kConfigureDataPortDoc.
emu::DataPortFault data_port_fault(const std::string &name) {
    static const std::pair<const char *, emu::DataPortFault> kFaults[] = {
        {"none", emu::DataPortFault::none},
        {"close_before_count", emu::DataPortFault::close_before_count},
        {"close_after_count", emu::DataPortFault::close_after_count},
        {"short_data", emu::DataPortFault::short_data},
        {"stall_before_count", emu::DataPortFault::stall_before_count},
        {"stall_after_count", emu::DataPortFault::stall_after_count},
    };
    // Gathers the names passed over so far. The error below is reached only after the whole table
    // has been tried, so by then the list is complete and reads "none, close_before_count, ...".
    std::string names;
    for (const auto &[text, fault] : kFaults) {
        if (name == text) return fault;
        names += names.empty() ? text : std::string(", ") + text;
    }
    raise_value_error("'" + name + "' is not a data-port fault (" + names + ")");
}

// The system's errors from setting up a socket (address in use, not on this host) are BusErrors.
template <typename Make>
auto set_up(Make make, const std::string &what) {
    // The return type comes from make() alone, which works because both handlers leave by raising.
    // Only system errors get the `what` prefix and an error number; an invalid_argument already
    // says what was wrong with the options and becomes a ValueError with its own text.
    try {
        return make();
    } catch (const std::system_error &error) {
        raise_bus_error(error.code().value(), what + ": " + error.what());
    } catch (const std::invalid_argument &error) {
        raise_value_error(error.what());
    }
}

// Owns the two engines and guards access to them for Python. Methods reach an engine through
// running() or running_data_port(), which turn use after stop() into a ValueError instead of a
// null dereference. They keep the interpreter lock for the whole call, so stop() on another Python
// thread cannot take an engine away between that check and its use.
class Emulator {
public:
    // Checks the bus options first, then starts the bus and last the optional data port. If the
    // data port cannot be set up, the exception leaves the constructor and the already built
    // emulator_ member is destroyed with it, so no half-made emulator keeps the bus port occupied.
    Emulator(const std::string &address, long long port, std::size_t register_bytes, bool busy_poll,
             const FaultRates &rates, std::optional<long long> data_port, uint32_t data_words,
             std::vector<uint16_t> data_pattern) {
        emu::Options options;
        options.bind_address = ip_address(address);
        // The `true` lets port 0 through, which leaves the choice to the system; the cast to 16
        // bits relies on port_number() having checked the range.
        options.port = static_cast<uint16_t>(port_number(port, true));
        if (register_bytes == 0) raise_value_error("register_bytes must be at least 1");
        options.register_bytes = register_bytes;
        options.busy_poll = busy_poll;
        options.random_faults = random_faults(rates);
        // The text names the port that was asked for, since on failure there is no real one to
        // report.
        emulator_ = set_up([&] { return std::make_unique<emu::Emulator>(options); },
                           "cannot serve the register bus on " + address + ":" + std::to_string(port));
        // Tests whether a port was given, not its value: None makes no data port, while 0 makes
        // one on a port the system picks.
        if (data_port) {
            emu::DataPortOptions port_options;
            port_options.bind_address = options.bind_address;
            port_options.port = static_cast<uint16_t>(port_number(*data_port, true));
            data_port_ = set_up([&] { return std::make_unique<emu::DataPort>(port_options); },
                                "cannot serve the data port on " + address + ":" + std::to_string(*data_port));
            // Must be set before configure_data_port(), which goes through running_data_port() and
            // would otherwise report that this emulator has no data port.
            data_port_number_ = data_port_->port();
            configure_data_port(data_words, std::move(data_pattern), std::nullopt, "none");
        }
        // Read back from the engine rather than copied from the arguments, so that a request for
        // port 0 shows the port really in use.
        address_ = emulator_->bind_address();
        port_ = emulator_->port();
        register_bytes_ = emulator_->register_bytes();
    }

    // The gate to the register bus engine. Once stopped_ is set emulator_ is null, so the flag has
    // to be tested before the pointer is followed.
    emu::Emulator &running() {
        if (stopped_) raise_value_error("the emulator has stopped");
        return *emulator_;
    }

    emu::DataPort &running_data_port() {
        // Comes first because data_port_number_ stays set after stop() while data_port_ is already
        // null; testing the number alone would let a stopped emulator through.
        running();
        if (!data_port_number_) raise_value_error("this emulator has no data port (Emulator(data_port=0) makes one)");
        return *data_port_;
    }

    // The arguments are converted before running() is asked, because converting a Python object
    // can run Python code; the stopped check then stands directly before the use. `held` keeps the
    // caller's memory in place until load() has returned.
    void load(py::handle address_arg, py::handle data) {
        const uint32_t address = bus_address(address_arg);
        HeldBuffer held(data, false);
        running().load(address, {held.data(), held.size()});
    }

    py::bytes peek(py::handle address_arg, py::handle count_arg) {
        const uint32_t address = bus_address(address_arg);
        const std::size_t count = byte_count(count_arg, "count");
        const std::vector<uint8_t> bytes = running().peek(address, count);
        // The length is passed explicitly because register contents may hold zero bytes, which
        // would end a C string early.
        return py::bytes(reinterpret_cast<const char *>(bytes.data()), bytes.size());
    }

    void script(py::args faults) {
        // The arguments are all parsed before the first one is queued, so a mistake in the third
        // fault leaves the queue without the first two.
        std::vector<emu::Fault> parsed;
        for (py::handle item : faults) {
            // The type decides the meaning: the str "drop" is a fault by name, while the bytes
            // b"drop" are a four-byte reply to send.
            if (py::isinstance<py::str>(item)) {
                const std::string text = item.cast<std::string>();
                emu::Fault fault;
                if (!emu::parse_fault(text, fault))
                    raise_value_error("'" + text +
                                      "' is not a fault (none, drop, delay:MS, duplicate, truncate:N, "
                                      "oversize:N, oversize:N:claimed, or the bytes of a reply)");
                parsed.push_back(std::move(fault));
            } else {
                HeldBuffer held(item, false);
                parsed.push_back(emu::Fault::replace_with({held.data(), held.data() + held.size()}));
            }
        }
        emu::Emulator &emulator = running();
        // Queued in argument order, one request each: script("drop", "none") loses the next reply
        // and lets the one after it through.
        for (emu::Fault &fault : parsed) emulator.script(std::move(fault));
    }

    void clear_script() { running().clear_script(); }
    std::size_t scripted_pending() { return running().scripted_pending(); }

    // Replaces the whole set and does not merge: after delay_rate=0.2, a call with only
    // drop_rate=0.1 puts delay_rate back to 0, because the binding fills in its defaults for
    // whatever is left out.
    void set_faults(const FaultRates &rates) { running().set_random_faults(random_faults(rates)); }

    py::dict counters() {
        // Taken as one copy, so the whole dictionary comes from a single look at the engine while
        // its threads go on counting. The keys are listed again in the docstring of "counters" and
        // have to stay in step with it.
        const emu::Counters c = running().counters();
        py::dict d;
        d["datagrams_received"] = c.datagrams_received;
        d["datagrams_ignored"] = c.datagrams_ignored;
        d["reads_served"] = c.reads_served;
        d["writes_served"] = c.writes_served;
        d["replies_sent"] = c.replies_sent;
        d["send_failures"] = c.send_failures;
        d["dropped"] = c.dropped;
        d["delayed"] = c.delayed;
        d["duplicated"] = c.duplicated;
        d["truncated"] = c.truncated;
        d["oversized"] = c.oversized;
        d["replaced"] = c.replaced;
        return d;
    }

    // Also called by the constructor to set the first answer. As with set_faults(), an argument
    // left out of the Python call returns to its default instead of keeping its earlier value.
    void configure_data_port(uint32_t words, std::vector<uint16_t> pattern, std::optional<uint32_t> count,
                             const std::string &fault) {
        emu::DataPort &port = running_data_port();
        // Parsed before the first setter runs, so an unknown fault name leaves the port's words,
        // pattern and count untouched.
        const emu::DataPortFault parsed = data_port_fault(fault);
        port.set_data_words(words);
        port.set_pattern(std::move(pattern));
        port.set_announced_count(count);
        port.set_fault(parsed);
    }

    std::vector<py::bytes> requests() {
        // pybind11/stl.h turns the vector into a Python list; each datagram is copied into a bytes
        // object of its own, so clearing the log later does not affect a list already returned.
        std::vector<py::bytes> datagrams;
        for (const emu::LoggedRequest &logged : running().request_log())
            datagrams.emplace_back(reinterpret_cast<const char *>(logged.bytes.data()), logged.bytes.size());
        return datagrams;
    }

    void clear_requests() { running().clear_request_log(); }

    // Raises ValueError both after stop() and on an emulator made without a data port, so an empty
    // list means that no request has been logged.
    std::vector<py::bytes> data_requests() {
        std::vector<py::bytes> requests;
        for (const emu::DataPortRequest &request : running_data_port().requests())
            requests.emplace_back(reinterpret_cast<const char *>(request.data()), request.size());
        return requests;
    }

    // Destroys the engines, so their sockets close too: a module that asks
    // afterwards hears "refused" at once instead of waiting for its time-out.
    // Other threads see the emulator stopped before it is taken down.
    void stop() {
        // Makes a second call harmless. A thread that calls while another is still inside stop()
        // returns here at once, without waiting for the engines to be gone.
        if (stopped_) return;
        stopped_ = true;
        // Flag and pointers change while the interpreter lock is still held, so another Python
        // thread sees either a running emulator or a stopped one, nothing in between.
        std::unique_ptr<emu::DataPort> data_port = std::move(data_port_);
        std::unique_ptr<emu::Emulator> emulator = std::move(emulator_);
        py::gil_scoped_release unlocked;
        // Reset by hand because `unlocked` is declared last and thus destroyed first: left to the
        // end of the scope, the engines would join their threads with the interpreter lock taken
        // back, and other Python threads would stand still meanwhile.
        data_port.reset();
        emulator.reset();
    }

    bool stopped() const { return stopped_; }
    const std::string &address() const { return address_; }
    int port() const { return port_; }
    std::optional<int> data_port() const { return data_port_number_; }
    std::size_t register_bytes() const { return register_bytes_; }

private:
    // Set from construction until stop() moves it out, then null.
    std::unique_ptr<emu::Emulator> emulator_;
    std::unique_ptr<emu::DataPort> data_port_;
    // A plain bool is enough because it is read and written only with the interpreter lock held.
    bool stopped_ = false;
    // Kept for after stop().
    std::string address_;
    int port_ = 0;
    // Doubles as the mark that a data port was made; empty means there never was one.
    std::optional<int> data_port_number_;
    std::size_t register_bytes_ = 0;
};

constexpr const char *kEmulatorDoc = R"doc(The module emulator's engine; use riltobcp.Emulator.)doc";

constexpr const char *kScriptDoc = R"doc(script(*faults: str | Buffer) -> None

Queues faults for the next requests, one each, in order. A fault is the
emulator program's --fault text ("none", "drop", "delay:MS", "duplicate",
"truncate:N", "oversize:N", "oversize:N:claimed") or the bytes of a reply
to send instead of the real one. The request itself always takes effect.)doc";

constexpr const char *kSetFaultsDoc =
    R"doc(set_faults(*, drop_rate=0.0, delay_rate=0.0, duplicate_rate=0.0, truncate_rate=0.0, oversize_rate=0.0, delay=0.2, seed=1) -> None

Replaces the random fault rates (each 0 to 1, together at most 1; each
request draws at most one fault) and restarts their generator from `seed`.
`delay` is how late a delayed reply is, in seconds.)doc";

// The "words=500" is plain text, while the binding takes its default from
// emu::DataPort::kDefaultDataWords; a change to that constant has to be repeated here.
constexpr const char *kConfigureDataPortDoc =
    R"doc(configure_data_port(*, words=500, pattern=(), count=None, fault="none") -> None

Sets the data port's whole answer for later requests: `words` 16-bit words
after the count, word i = pattern[i % len(pattern)] (i mod 65536 for an
empty pattern), the announced `count` (None: `words`), and a fault: "none",
"close_before_count", "close_after_count", "short_data",
"stall_before_count" or "stall_after_count".)doc";

}  // namespace

// Parameters are keyword-only where several share a type, so a script cannot mix up two rates. The
// fault defaults stand in FaultRates, in the constructor's arguments, in "set_faults" and in
// kSetFaultsDoc; change them together.
void bind_emulator(py::module_ &m) {
    py::class_<Emulator>(m, "_Emulator", kEmulatorDoc)
        .def(py::init([](const std::string &address, long long port, std::size_t register_bytes, bool busy_poll,
                         double drop_rate, double delay_rate, double duplicate_rate, double truncate_rate,
                         double oversize_rate, double delay, unsigned long long seed,
                         std::optional<long long> data_port, uint32_t data_words, std::vector<uint16_t> data_pattern) {
                 // FaultRates is filled by position, so this list must follow the order of its
                 // fields.
                 return std::make_unique<Emulator>(
                     address, port, register_bytes, busy_poll,
                     FaultRates{drop_rate, delay_rate, duplicate_rate, truncate_rate, oversize_rate, delay, seed},
                     data_port, data_words, std::move(data_pattern));
             }),
             py::kw_only(), py::arg("address") = "127.0.0.1", py::arg("port") = 0, py::arg("register_bytes") = 65536,
             py::arg("busy_poll") = false, py::arg("drop_rate") = 0.0, py::arg("delay_rate") = 0.0,
             py::arg("duplicate_rate") = 0.0, py::arg("truncate_rate") = 0.0, py::arg("oversize_rate") = 0.0,
             py::arg("delay") = 0.2, py::arg("seed") = 1, py::arg("data_port") = py::none(),
             py::arg("data_words") = emu::DataPort::kDefaultDataWords,
             py::arg("data_pattern") = std::vector<uint16_t>{})
        .def("load", &Emulator::load, py::arg("address"), py::arg("data"),
             "load(address: int, data: Buffer) -> None\n\n"
             "Stores bytes in the registers from `address` on (wrapping like the bus), without a request.")
        .def("peek", &Emulator::peek, py::arg("address"), py::arg("count"),
             "peek(address: int, count: int) -> bytes\n\n"
             "The registers' bytes from `address` on, without a request.")
        .def("script", &Emulator::script, kScriptDoc)
        .def("clear_script", &Emulator::clear_script, "clear_script() -> None\n\nForgets the faults still queued.")
        .def_property_readonly("scripted_pending", &Emulator::scripted_pending, "Faults queued and not yet used.")
        .def(
            "set_faults",
            [](Emulator &self, double drop_rate, double delay_rate, double duplicate_rate, double truncate_rate,
               double oversize_rate, double delay, unsigned long long seed) {
                self.set_faults(
                    FaultRates{drop_rate, delay_rate, duplicate_rate, truncate_rate, oversize_rate, delay, seed});
            },
            py::kw_only(), py::arg("drop_rate") = 0.0, py::arg("delay_rate") = 0.0, py::arg("duplicate_rate") = 0.0,
            py::arg("truncate_rate") = 0.0, py::arg("oversize_rate") = 0.0, py::arg("delay") = 0.2, py::arg("seed") = 1,
            kSetFaultsDoc)
        .def("counters", &Emulator::counters,
             "counters() -> dict[str, int]\n\n"
             "What the emulator has seen and done: datagrams_received, datagrams_ignored, reads_served,\n"
             "writes_served, replies_sent, send_failures and one count per fault kind (dropped, delayed,\n"
             "duplicated, truncated, oversized, replaced).")
        .def("configure_data_port", &Emulator::configure_data_port, py::kw_only(),
             py::arg("words") = emu::DataPort::kDefaultDataWords, py::arg("pattern") = std::vector<uint16_t>{},
             py::arg("count") = py::none(), py::arg("fault") = "none", kConfigureDataPortDoc)
        .def("requests", &Emulator::requests,
             "requests() -> list[bytes]\n\n"
             "The latest datagrams the register bus received (up to 64), oldest first, as they came.")
        .def("clear_requests", &Emulator::clear_requests, "clear_requests() -> None\n\nForgets them.")
        .def("data_requests", &Emulator::data_requests,
             "data_requests() -> list[bytes]\n\nEvery 8-byte request the data port has received, oldest first.")
        .def("stop", &Emulator::stop,
             "stop() -> None\n\nStops serving and joins the emulator's threads; replies still delayed are not\n"
             "sent. Idempotent; leaving the `with` block calls it.")
        .def_property_readonly("stopped", &Emulator::stopped, "True once stop() has run.")
        .def_property_readonly("address", &Emulator::address, "The address the emulator listens on.")
        .def_property_readonly("port", &Emulator::port,
                               "The UDP port of the register bus (the real one, also after port=0).")
        .def_property_readonly("data_port", &Emulator::data_port, "The data port's TCP port, or None without one.")
        .def_property_readonly("register_bytes", &Emulator::register_bytes, "The size of the register space.");
}

}  // namespace riltobcp_python
