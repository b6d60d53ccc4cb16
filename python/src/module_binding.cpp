// riltobcp._riltobcp._Module: the raw side of riltobcp.Module (reads and
// writes of byte blocks); riltobcp/_module.py adds the register map on top.
//
// Each call checks its arguments with the interpreter lock held, then
// releases the lock once for the whole block, however many transactions it
// takes, and takes the connection's mutex, so two threads sharing one module
// take turns instead of mixing their packets.
//
// read, read_into and write are plain METH_FASTCALL methods rather than
// pybind11 functions: pybind11's dispatcher allocates on every call, and a
// 4-byte read is over in microseconds. Nothing on read_into's path allocates.
#include <pybind11/pybind11.h>

#include <atomic>
#include <mutex>
#include <string>

#include "arguments.h"
#include "bindings.h"
#include "module_connection.h"
#include "python_errors.h"
#include "riltobcp_protocol.h"

namespace py = pybind11;

namespace riltobcp_python {

namespace {

// One UDP connection shared by any number of Python threads. mutex_ guards connection_, and block
// transfers go through transact(), which handles the locks, the closed check and the error. The
// public methods only check arguments and hold the memory involved.
class Module {
public:
    // The initialisers run in the order the members are declared, so address, port and time-out
    // have been checked before connection_ uses them, the time-out as a narrowed float. The
    // socket's own failure is kept as a value and raised in the body; the exception then destroys
    // the connection again.
    Module(const std::string &address, long long port, double timeout, bool echo_check)
        : address_(ip_address(address)),
          port_(port_number(port, false)),
          timeout_(timeout_seconds(timeout)),
          connection_(address_, port_, static_cast<float>(timeout), echo_check) {
        if (connection_.setup_failure())
            raise_bus_error(connection_.setup_failure().error, "cannot set up a UDP socket to " + peer());
    }

    // Allocates the result at its final size and lets the connection write straight into it, which
    // saves a copy. The raw pointer returned is a new reference that passes to the interpreter.
    PyObject *read(py::handle address_arg, py::handle length_arg) {
        const uint32_t address = bus_address(address_arg);
        const std::size_t length = byte_count(length_arg, "length");
        check_block(address, length);
        PyObject *raw = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(length));
        if (raw == nullptr) throw py::error_already_set();
        // Owns the reference from here on, so if transact() raises, the partly filled object is
        // freed and never reaches the caller.
        auto bytes = py::reinterpret_steal<py::bytes>(raw);
        // Nobody else can see the new bytes object yet, so it is filled without the lock.
        auto *out = reinterpret_cast<uint8_t *>(PyBytes_AS_STRING(raw));
        transact(false, address, length, [&] { return connection_.read(address, out, length); });
        return bytes.release().ptr();
    }

    // `held` is declared outside transact(), so the caller's buffer stays pinned while the
    // interpreter lock is released and is let go only after that lock is back.
    PyObject *read_into(py::handle address_arg, py::handle buffer) {
        const uint32_t address = bus_address(address_arg);
        HeldBuffer held(buffer, true);
        check_block(address, held.size());
        // The buffer's size decides the length: a bytearray of 600 bytes asks for 600 bytes of
        // registers.
        transact(false, address, held.size(), [&] { return connection_.read(address, held.data(), held.size()); });
        Py_RETURN_NONE;
    }

    // The mirror of read_into(): the buffer is only read, hence the `false`, and transact() gets
    // `true` so that an error text says "write".
    PyObject *write(py::handle address_arg, py::handle data) {
        const uint32_t address = bus_address(address_arg);
        HeldBuffer held(data, false);
        check_block(address, held.size());
        transact(true, address, held.size(), [&] { return connection_.write(address, held.data(), held.size()); });
        Py_RETURN_NONE;
    }

    void close() {
        // Released before waiting for the mutex: a block in progress may hold that mutex through
        // several time-outs, and other Python threads should run meanwhile. close() does not
        // interrupt such a block; it takes effect after it, and the next transact() finds the
        // connection closed.
        py::gil_scoped_release unlocked;
        std::lock_guard lock(mutex_);
        connection_.close();
    }

    bool closed() {
        std::lock_guard lock(mutex_);
        return !connection_.is_open();
    }

    // The value as given; the socket layer keeps it as a float.
    double timeout() const { return timeout_.load(); }

    void set_timeout(double seconds) {
        // Checked while the interpreter lock is still held, because a refusal raises a Python
        // error.
        const double checked = timeout_seconds(seconds);
        py::gil_scoped_release unlocked;
        std::lock_guard lock(mutex_);
        connection_.set_timeout(static_cast<float>(checked));
        // Stored only after the connection has taken the new value, and under the mutex, so a
        // block already running finishes with the old time-out.
        timeout_.store(checked);
    }

    bool echo_check() {
        std::lock_guard lock(mutex_);
        return connection_.echo_check();
    }

    const std::string &address() const { return address_; }
    int port() const { return port_; }

private:
    std::string peer() const { return address_ + ":" + std::to_string(port_); }

    // Runs `call` with the interpreter lock released and the mutex held, then turns its outcome
    // into a Python error. `write`, `address` and `size` describe the whole block and serve only
    // the error text.
    template <typename Call>
    void transact(bool write, uint32_t address, std::size_t size, Call call) {
        // Both results are declared outside the inner block, since Python exceptions may be raised
        // only once the interpreter lock is back.
        Failure failure;
        bool was_closed = false;
        {
            // The order of these two lines matters. `lock` is destroyed first, so the mutex is
            // free before this thread waits for the interpreter lock. closed() and echo_check()
            // wait for the mutex while holding the interpreter lock; with the order reversed, two
            // threads could wait for each other for good.
            py::gil_scoped_release unlocked;
            std::lock_guard lock(mutex_);
            // Asked under the mutex, so close() on another thread cannot slip in between the test
            // and the call.
            if (connection_.is_open())
                failure = call();
            else
                was_closed = true;
        }
        if (was_closed) raise_value_error("the module connection to " + peer() + " is closed");
        if (failure) raise_failure(failure, write, address, size);
    }

    // Names the failing transaction first, then the block around it. If a read of 600 bytes at
    // 0x1000 goes out as 255, 255 and 90 bytes and the second fails, the text tells of 255 bytes
    // at 0x10ff, in a read of 600 bytes at 0x1000.
    [[noreturn]] void raise_failure(const Failure &f, bool write, uint32_t address, std::size_t size) {
        std::string detail = std::string(f.write ? "write" : "read") + " of " + std::to_string(f.length) +
                             " bytes at " + hex32(f.address) + (f.write ? " to " : " from ") + peer();
        // Left out when the transaction was the whole block, where it would say the same thing
        // twice.
        if (f.address != address || static_cast<std::size_t>(f.length) != size)
            detail += " (in a " + std::string(write ? "write" : "read") + " of " + std::to_string(size) + " bytes at " +
                      hex32(address) + ")";
        // Adds what is known about the cause. A negative reply_bytes means the reply's size is not
        // known, only that it did not fill a header. Kinds without a case of their own keep the
        // plain text, and the error number goes along either way.
        switch (f.kind) {
        case Failure::Kind::timeout: detail += ": no reply within " + seconds_text(timeout_.load()) + " s"; break;
        case Failure::Kind::short_reply:
            if (f.reply_bytes >= 0)
                detail += ": reply of " + std::to_string(f.reply_bytes) + " bytes, " +
                          std::to_string(f.length + RILTOBCP_HEADER_BYTES) + " expected";
            else
                detail += ": reply shorter than its " + std::to_string(RILTOBCP_HEADER_BYTES) + "-byte header";
            break;
        case Failure::Kind::foreign_reply:
            detail += ": the reply names " + std::to_string(f.reply_length) + " bytes at " + hex32(f.reply_address);
            break;
        case Failure::Kind::not_sent: detail += ": the request could not be sent"; break;
        default: break;
        }
        raise_bus_error(f.error, detail);
    }

    const std::string address_;
    const int port_;
    // Atomic because timeout() reads it without the mutex while set_timeout() may write it without
    // the interpreter lock. Kept as a double so that 0.1 reads back as 0.1 and not as the nearest
    // float, about 0.1000000015.
    std::atomic<double> timeout_;
    std::mutex mutex_;
    // Declared last because its initialiser uses address_ and port_, which have to exist by then.
    ModuleConnection connection_;
};

// What a METH_FASTCALL | METH_KEYWORDS method receives, as two named
// arguments (by position or by keyword), with Python's own TypeErrors.
void two_arguments(const char *function, const char *const names[2], PyObject *const *args, Py_ssize_t nargs,
                   PyObject *kwnames, PyObject *found[2]) {
    // Null marks an argument as not given; the checks for duplicate and missing arguments below
    // depend on it.
    found[0] = found[1] = nullptr;
    // Must come before the copy loop, which would otherwise write past the two slots of `found`.
    if (nargs > 2) {
        PyErr_Format(PyExc_TypeError, "%s() takes 2 arguments (%zd given)", function, nargs);
        throw py::error_already_set();
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) found[i] = args[i];
    const Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    // Python passes keyword values in `args` right after the positional ones and their names in
    // `kwnames`. For read(16, length=4), nargs is 1 and args holds 16 and 4; keyword 0 matches
    // slot 1, which gets args[1 + 0], the 4.
    for (Py_ssize_t k = 0; k < keywords; ++k) {
        PyObject *keyword = PyTuple_GET_ITEM(kwnames, k);
        int slot = -1;
        for (int n = 0; n < 2; ++n)
            if (PyUnicode_CompareWithASCIIString(keyword, names[n]) == 0) slot = n;
        if (slot < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function, keyword);
            throw py::error_already_set();
        }
        // Reached by read(16, 4, address=0), where the positional 16 already fills the slot.
        if (found[slot] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", function, names[slot]);
            throw py::error_already_set();
        }
        found[slot] = args[nargs + k];
    }
    for (int n = 0; n < 2; ++n)
        if (found[n] == nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s'", function, names[n]);
            throw py::error_already_set();
        }
}

// One fast method: its name, its arguments' names and what it does.
struct FastMethod {
    const char *name;
    const char *arguments[2];
    // The two handles arrive in the order of `arguments`, whichever way the caller wrote them.
    PyObject *(Module::*call)(py::handle, py::handle);
};

// The entry is a template parameter because a C method receives no user data: each instantiation
// is a separate function that knows its own name, arguments and target. C++ exceptions must not
// run into the interpreter's C code, so Python errors and failed allocations are turned into a set
// error and a null return.
template <const FastMethod &Entry>
PyObject *call_fast(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    try {
        py::detail::make_caster<Module> module;
        // `false` forbids implicit conversions; instances of Python subclasses such as
        // riltobcp.Module are still accepted.
        if (!module.load(self, false)) {
            PyErr_SetString(PyExc_TypeError, "not a riltobcp.Module");
            return nullptr;
        }
        // Borrowed references: the interpreter keeps the arguments alive for the length of the
        // call, so nothing is released here.
        PyObject *found[2];
        two_arguments(Entry.name, Entry.arguments, args, nargs, kwnames, found);
        return (py::detail::cast_op<Module &>(module).*Entry.call)(found[0], found[1]);
    } catch (py::error_already_set &error) {
        error.restore();
        return nullptr;
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
        return nullptr;
    }
}

// These names go into the TypeErrors and decide which keywords are accepted, so they have to match
// the signatures in fast_methods.
constexpr FastMethod kRead{"read", {"address", "length"}, &Module::read};
constexpr FastMethod kReadInto{"read_into", {"address", "buffer"}, &Module::read_into};
constexpr FastMethod kWrite{"write", {"address", "data"}, &Module::write};

// The text signature (for inspect and help) comes first, then the docstring.
PyMethodDef fast_methods[] = {
    {"read", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&call_fast<kRead>)),
     METH_FASTCALL | METH_KEYWORDS,
     R"doc(read($self, /, address, length)
--

read(address: int, length: int) -> bytes

Reads `length` bytes of registers from bus `address` on and returns them.

Blocks above 255 bytes are split into transactions of 255 bytes at most;
a length of 0 is one header-only transaction. Every reply must be whole;
with echo_check, datagrams that do not repeat the request's header are
passed over (see Module).
Raises riltobcp.TimeoutError when a reply does not come within the
time-out, riltobcp.BusError on any other failure, ValueError for an
address outside 32 bits or a block that runs past 0xffffffff.)doc"},
    {"read_into", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&call_fast<kReadInto>)),
     METH_FASTCALL | METH_KEYWORDS,
     R"doc(read_into($self, /, address, buffer)
--

read_into(address: int, buffer: WritableBuffer) -> None

Fills the caller's writable, contiguous buffer (bytearray, memoryview,
numpy array, ...) with as many register bytes as it holds, from `address` on,
without a copy and without allocating. The bytes land as the bus sends
them: for 16-bit big-endian registers use a numpy dtype of '>u2'.
Errors as read(); after a failure the buffer may be partly filled.)doc"},
    {"write", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&call_fast<kWrite>)),
     METH_FASTCALL | METH_KEYWORDS,
     R"doc(write($self, /, address, data)
--

write(address: int, data: Buffer) -> None

Writes the bytes of `data` (bytes, bytearray, memoryview, numpy array, any
contiguous buffer) to the registers from bus `address` on, in transactions
of 255 bytes at most. Errors as read(); after a failure the transactions
before the failing one have taken effect.)doc"},
};

constexpr const char *kModuleDoc = R"doc(The raw side of a module connection: blocks of bytes at bus addresses.

Use riltobcp.Module, which adds the register map; this base holds the
connection and does the transactions.
)doc";

}  // namespace

void bind_module(py::module_ &m) {
    py::class_<Module> cls(m, "_Module", kModuleDoc);
    for (PyMethodDef &method : fast_methods) {
        // The descriptor keeps the pointer to its PyMethodDef, so the table has static storage and
        // the loop runs by reference; the address of a loop copy would be left dangling.
        PyObject *descriptor = PyDescr_NewMethod(reinterpret_cast<PyTypeObject *>(cls.ptr()), &method);
        if (descriptor == nullptr) throw py::error_already_set();
        // PyDescr_NewMethod returns a new reference; the steal hands it to a py::object, which
        // drops it once the class holds its own.
        cls.attr(method.ml_name) = py::reinterpret_steal<py::object>(descriptor);
    }
    // The docstring's "port: int = 4660" is written out by hand and has to follow
    // RILTOBCP_DEFAULT_PORT.
    cls.def(py::init<const std::string &, long long, double, bool>(), py::arg("address"),
            py::arg("port") = RILTOBCP_DEFAULT_PORT, py::arg("timeout") = 1.0, py::arg("echo_check") = true,
            "__init__(address: str, port: int = 4660, timeout: float = 1.0, echo_check: bool = True) -> None\n\n"
            "Opens and connects the UDP socket to the module at address:port.")
        .def("close", &Module::close,
             "close() -> None\n\nCloses the connection; later calls raise ValueError. Idempotent.")
        .def_property_readonly("closed", &Module::closed, "True once close() has run.")
        .def_property_readonly("address", &Module::address, "The module's IPv4 address, as given.")
        .def_property_readonly("port", &Module::port, "The module's UDP port.")
        .def_property("timeout", &Module::timeout, &Module::set_timeout,
                      "Seconds to wait for each reply (settable; positive, at most a day).")
        .def_property_readonly("echo_check", &Module::echo_check,
                               "Whether datagrams that do not repeat the request's header are passed over.");
}

}  // namespace riltobcp_python
