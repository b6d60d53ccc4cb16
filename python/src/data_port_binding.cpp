// riltobcp.DataPort: a module's TCP data port, one counted read per call.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <array>
#include <mutex>
#include <string>

#include "arguments.h"
#include "bindings.h"
#include "data_port_client.h"
#include "python_errors.h"

namespace py = pybind11;

namespace riltobcp_python {

namespace {

constexpr int kDefaultDataPort = 23;
constexpr double kDefaultDataPortTimeout = 3.0;

// Builds the socket address the client connects to. The port must already lie within 1..65535,
// because the cast to 16 bits would silently cut a larger one; the constructor passes port_, which
// port_number has checked.
sockaddr_in peer_address(const std::string &address, int port) {
    sockaddr_in peer{};
    ip_address(address, &peer);
    peer.sin_port = htons(static_cast<uint16_t>(port));
    return peer;
}

// Puts a DataPortClient behind a mutex and translates its results for Python: words become a numpy
// array, a DataPortFailure becomes an exception. The client itself knows nothing of Python, so the
// blocking work can run without the interpreter lock.
class DataPort {
public:
    // Members are initialised in the order they are declared, not the order written here. port_
    // has to stay declared before client_, since peer_address reads it.
    DataPort(const std::string &address, long long port, double timeout)
        : address_(address),
          port_(port_number(port, false)),
          client_(peer_address(address, port_), timeout_seconds(timeout)) {}

    py::array_t<uint16_t> read() {
        // These two live outside the inner block because they carry the outcome past the point
        // where the interpreter lock is taken back.
        DataPortClient::Result result;
        bool was_closed = false;
        {
            // The interpreter lock is given up before the mutex is awaited, and the mutex is
            // released before the interpreter lock is taken back, as destructors run in reverse
            // order. Swapping the two lines would let a thread hold the mutex while it waits for
            // the interpreter, and so deadlock with a thread doing the opposite.
            py::gil_scoped_release unlocked;
            std::lock_guard lock(mutex_);
            if (closed_)
                was_closed = true;
            else
                result = client_.read(words_.data());
        }
        // Raised only here, since creating a Python exception needs the interpreter lock, which
        // the block above had released.
        if (was_closed) raise_value_error("the data port " + peer() + " is closed");
        // The array is sized by the words that arrived, so a count of 0 gives an empty array and a
        // failed read still hands its partial words to raise_failure.
        py::array_t<uint16_t> words(static_cast<py::ssize_t>(result.words));
        std::copy_n(words_.begin(), result.words, words.mutable_data());
        if (result.failure) raise_failure(result, words);
        return words;
    }

    void close() {
        py::gil_scoped_release unlocked;
        std::lock_guard lock(mutex_);
        client_.close();
        // The flag is what makes closing final: with only the descriptor gone, the client's next
        // read would simply connect again.
        closed_ = true;
    }

    bool closed() {
        std::lock_guard lock(mutex_);
        return closed_;
    }

    bool connected() {
        std::lock_guard lock(mutex_);
        return client_.connected();
    }

    double timeout() {
        std::lock_guard lock(mutex_);
        return client_.timeout();
    }

    void set_timeout(double seconds) {
        // Checked while the interpreter lock is still held, because a bad value raises. A read
        // already under way finishes with its old deadline, as the new value waits for the mutex.
        const double checked = timeout_seconds(seconds);
        py::gil_scoped_release unlocked;
        std::lock_guard lock(mutex_);
        client_.set_timeout(checked);
    }

    const std::string &address() const { return address_; }
    int port() const { return port_; }

private:
    std::string peer() const { return address_ + ":" + std::to_string(port_); }

    [[noreturn]] void raise_failure(const DataPortClient::Result &result, const py::array_t<uint16_t> &words) {
        const DataPortFailure &f = result.failure;
        std::string detail = std::string("data port ") + peer() + ", " + f.stage;
        switch (f.kind) {
        case DataPortFailure::Kind::timeout:
            detail += ": nothing more within " + seconds_text(client_.timeout()) + " s";
            break;
        case DataPortFailure::Kind::closed: detail += ": the port closed the connection"; break;
        case DataPortFailure::Kind::too_many_words:
            detail += ": the count announces " + std::to_string(result.count) + " words, more than the " +
                      std::to_string(DataPortClient::kMaxWords) + " a read takes";
            break;
        // A plain socket error adds no text of its own; the errno passed to raise_bus_error tells
        // the reason.
        default: break;
        }
        // The too_many_words failure is left out because its received field stays 0, which would
        // wrongly read as no data. The stage is compared through std::string, since comparing two
        // char pointers would compare addresses and not text.
        if (f.kind != DataPortFailure::Kind::too_many_words &&
            (f.stage == std::string("count") || f.stage == std::string("data")))
            detail += " (" + std::to_string(f.received) + " bytes of the " + f.stage + " had come)";
        py::dict attributes;
        attributes["count"] = result.count;
        attributes["words"] = words;
        raise_bus_error(f.error, detail, attributes);
    }

    const std::string address_;
    const int port_;
    std::mutex mutex_;
    DataPortClient client_;
    // Separate from the client's connected(): an unconnected port may still be read, a closed one
    // may not.
    bool closed_ = false;
    // Holds the largest answer the client delivers, so nothing needs allocating from Python while
    // the interpreter lock is released.
    std::array<uint16_t, DataPortClient::kMaxWords> words_{};
};

constexpr const char *kDataPortDoc = R"doc(A module's TCP data port: one counted read per call.

    DataPort(address: str, port: int = 23, timeout: float = 3.0)

read() sends the read request (A3 00 00 00 00 00 00 28), reads the 32-bit
big-endian count of 16-bit words that follows and then the words, and
returns them as a numpy array of uint16 values. Reads are bounded as the
data-port test client's are: at most 504 words (1008 bytes).

The connection is made by the first read and kept for the next; any
failure closes it, so the next read starts afresh. One read, connecting
included, keeps within one time-out.

Errors: riltobcp.TimeoutError when the time-out runs out, riltobcp.BusError
for anything else (refused, reset, a port that closes mid-answer, or a count
above 504: errno EMSGSIZE). The exception's `count` is the count the port
announced (0 before it came) and `words` the words read before the failure.

A context manager: `with DataPort("127.0.0.1", port) as port: ...` closes on
exit. Threads: one DataPort per thread; calls on a shared one take turns.
)doc";

}  // namespace

void bind_data_port(py::module_ &m) {
    // The __exit__ lambda returns nothing, which Python sees as None, so an exception raised
    // inside the with block goes on to the caller after the port is closed.
    py::class_<DataPort>(m, "DataPort", kDataPortDoc)
        .def(py::init<const std::string &, long long, double>(), py::arg("address"), py::arg("port") = kDefaultDataPort,
             py::arg("timeout") = kDefaultDataPortTimeout,
             "__init__(address: str, port: int = 23, timeout: float = 3.0) -> None\n\n"
             "Records the data port; nothing is sent until read().")
        .def("read", &DataPort::read,
             "read() -> numpy.ndarray\n\n"
             "One counted read: the words that came, as uint16 values (host byte order).")
        .def("close", &DataPort::close, "close() -> None\n\nCloses the connection; later reads raise ValueError.")
        .def(
            "__enter__", [](py::object self) { return self; }, "__enter__() -> DataPort")
        .def(
            "__exit__", [](DataPort &self, py::args) { self.close(); }, "__exit__(*exc_info) -> None\n\nCloses.")
        .def_property_readonly("closed", &DataPort::closed, "True once close() has run.")
        .def_property_readonly("connected", &DataPort::connected,
                               "True while a connection from an earlier read is open.")
        .def_property_readonly("address", &DataPort::address, "The module's IPv4 address, as given.")
        .def_property_readonly("port", &DataPort::port, "The data port's TCP port.")
        .def_property("timeout", &DataPort::timeout, &DataPort::set_timeout,
                      "Seconds one read may take, connecting included (settable).")
        .def_property_readonly_static(
            "MAX_WORDS", [](py::object) { return DataPortClient::kMaxWords; },
            "The most words one read takes (504: 1008 bytes).")
        .def("__repr__", [](DataPort &self) {
            return "<riltobcp.DataPort " + self.address() + ":" + std::to_string(self.port()) +
                   (self.closed() ? " closed>" : ">");
        });
}

}  // namespace riltobcp_python
