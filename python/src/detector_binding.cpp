// riltobcp._riltobcp._Detector: the raw side of riltobcp.Detector, a whole
// detector of modules (riltobcp_detector.h) and a group of connections over
// them (riltobcp_group.h); riltobcp/_detector.py adds names, maps and the
// sweeps by name on top.
//
// run() takes one sweep's transfers, checks them with the interpreter lock
// held, releases the lock once for the whole sweep and turns each
// transfer's result into its bytes, None (a write) or the exception that
// describes its failure, in the words Module uses. Nothing is raised for a
// module's failure: the caller collects them.
//
// A group serves one thread at a time: a mutex serialises the sweeps.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "arguments.h"
#include "bindings.h"
#include "python_errors.h"
#include "riltobcp_detector.h"
#include "riltobcp_group.h"
#include "riltobcp_protocol.h"

namespace py = pybind11;

namespace riltobcp_python {

namespace {

// Lets unique_ptr give the detector back through the library's own free function instead of
// delete.
struct DetectorDeleter {
    void operator()(riltobcp_detector *detector) const { riltobcp_detector_free(detector); }
};

// One transfer of a sweep and the memory it reads into or writes from.
struct Planned {
    int module = 0;
    bool write = false;
    uint32_t address = 0;
    // For a read the destination, for a write a private copy of the caller's data. The C transfer
    // points into it, so it must not be resized once the transfers are built.
    std::vector<uint8_t> bytes;
};

// Owns a parsed detector and the group of connections opened from it. A sweep passes through run()
// in three stages: check and copy the arguments, exchange with the modules without the interpreter
// lock, then turn results into Python objects through failure_of. The mutex covers the middle
// stage, so closing or changing the time-out waits for a running sweep.
class Detector {
public:
    // From a file, or (path empty) from text already in memory named `name`.
    Detector(const std::string &path, const std::optional<std::string> &text, const std::string &name, double timeout,
             bool echo_check)
        : timeout_(timeout_seconds(timeout)), echo_check_(echo_check) {
        // Zeroed, so it is a valid empty text even if the loader writes nothing to it.
        char reason[512] = {};
        riltobcp_detector *loaded =
            text ? riltobcp_detector_parse(text->data(), text->size(), name.c_str(), reason, sizeof reason)
                 : riltobcp_detector_load(path.c_str(), reason, sizeof reason);
        if (loaded == nullptr) raise_value_error(reason);
        // Ownership passes to the member here, so an exception further down in the constructor
        // still frees the detector.
        detector_.reset(loaded);
        // Left unset for a detector parsed from text, which Python sees as a path of None.
        if (!text) path_ = path;

        int failed = -1;
        // Cleared so that an errno left over from earlier work is not reported as the reason; if
        // the call sets none, ENOMEM stands in.
        errno = 0;
        group_ = riltobcp_detector_open_group(detector_.get(), static_cast<float>(timeout_), &failed);
        if (group_ == nullptr) {
            const int reason_errno = errno != 0 ? errno : ENOMEM;
            // An index that names no module, such as the initial -1, selects the general message;
            // otherwise the message names the module whose socket failed.
            const riltobcp_detector_module *module = riltobcp_detector_module_at(detector_.get(), failed);
            raise_bus_error(reason_errno, module != nullptr ? "cannot set up a UDP socket to " + peer(failed)
                                                            : std::string("cannot make a group of connections"));
        }
        // As Module does: replies that do not echo their request are passed over.
        if (echo_check_)
            for (int i = 0; i < riltobcp_group_size(group_); ++i)
                if (sock_set_reply_match(&riltobcp_group_connection(group_, i)->sock_udp_header,
                                         RILTOBCP_REPLY_ECHO_MASK) < 0) {
                    // Kept before close_group, which may change errno.
                    const int reason_errno = errno;
                    // The destructor does not run for a constructor that throws, and group_ is a
                    // plain pointer, so the connections have to be released by hand here.
                    close_group();
                    raise_bus_error(reason_errno, "cannot set up a UDP socket to " + peer(i));
                }
    }

    // Runs before the members are destroyed, so the group goes before the detector it was opened
    // from.
    ~Detector() { close_group(); }

    int size() const { return riltobcp_detector_size(detector_.get()); }

    // (name, address, port, map path or None, line)
    py::tuple module(int index) const {
        const riltobcp_detector_module *m = riltobcp_detector_module_at(detector_.get(), index);
        if (m == nullptr) throw py::index_error("module index " + std::to_string(index) + " out of range");
        return py::make_tuple(m->name, m->ip_address, m->port,
                              m->map_path != nullptr ? py::object(py::str(m->map_path)) : py::object(py::none()),
                              m->line);
    }

    // The indexes of the modules whose names match the shell pattern, in file order.
    std::vector<int> matching(const std::string &pattern) const {
        std::vector<int> indexes;
        for (int i = 0; i < size(); ++i)
            if (riltobcp_detector_matches(detector_.get(), i, pattern.c_str())) indexes.push_back(i);
        return indexes;
    }

    int find(const std::string &name) const { return riltobcp_detector_find(detector_.get(), name.c_str()); }

    // One sweep: each transfer is (module index, write, address, bytes to
    // write or a byte count to read). Returns one entry per transfer: the
    // bytes read, None for a write done, or the exception of its failure.
    py::list run(const py::sequence &transfers) {
        // Every transfer is checked and copied before anything is sent, so a mistake in the last
        // entry raises with no module touched.
        std::vector<Planned> planned;
        planned.reserve(transfers.size());
        for (py::handle entry : transfers) {
            auto fields = entry.cast<py::tuple>();
            if (fields.size() != 4) raise_value_error("a transfer is (module, write, address, data or length)");
            Planned p;
            p.module = fields[0].cast<int>();
            if (p.module < 0 || p.module >= size())
                raise_value_error("module index " + std::to_string(p.module) + " out of range");
            // A module has a single connection in the group, and the request and reply headers are
            // read back from it after the sweep; a second transfer would overwrite the first
            // one's.
            for (const Planned &earlier : planned)
                if (earlier.module == p.module)
                    raise_value_error("module " + name(p.module) + " is named twice in one sweep");
            p.write = fields[1].cast<bool>();
            p.address = bus_address(fields[2]);
            if (p.write) {
                // The data is copied because the sweep runs without the interpreter lock, when
                // other Python threads could change the caller's buffer. The hold on that buffer
                // ends with this block.
                HeldBuffer held(fields[3], false);
                p.bytes.assign(held.data(), held.data() + held.size());
            } else {
                p.bytes.resize(byte_count(fields[3], "length"));
            }
            check_block(p.address, p.bytes.size());
            // The C transfer takes its length as an int, so a larger size would not survive the
            // cast below.
            if (p.bytes.size() > static_cast<std::size_t>(INT32_MAX)) raise_value_error("a block above 2 GiB");
            planned.push_back(std::move(p));
        }

        std::vector<riltobcp_transfer> group_transfers(planned.size());
        // Built only after planned is complete. The transfers hold raw pointers into its vectors,
        // so planned has to stay alive and unchanged until the results are made.
        for (std::size_t i = 0; i < planned.size(); ++i) {
            Planned &p = planned[i];
            group_transfers[i] =
                riltobcp_transfer{p.module,
                                  p.write ? uint8_t{RILTOBCP_COMMAND_WRITE} : uint8_t{RILTOBCP_COMMAND_READ},
                                  p.address,
                                  p.bytes.data(),
                                  static_cast<int>(p.bytes.size()),
                                  0,
                                  0};
        }
        // What each transfer's last block asked and heard, taken before another
        // sweep may reuse the connections.
        std::vector<std::pair<bcp_header, bcp_header>> headers(planned.size());
        // Carried out of the block, since raising needs the interpreter lock.
        bool was_closed = false;
        float timeout = 0;
        {
            // Released before the mutex is awaited and taken back after the mutex is let go, so no
            // thread waits for the interpreter while it holds the mutex.
            py::gil_scoped_release unlocked;
            std::lock_guard lock(mutex_);
            if (group_ == nullptr) {
                was_closed = true;
            } else {
                // An empty sweep sends nothing, yet still goes through the closed check above.
                if (!group_transfers.empty())
                    riltobcp_group_run(group_, group_transfers.data(), static_cast<int>(group_transfers.size()));
                for (std::size_t i = 0; i < planned.size(); ++i) {
                    // Connections are numbered by module, headers by position in the sweep: for
                    // transfers to modules 4 and 1, headers[0] comes from connection 4 and
                    // headers[1] from connection 1.
                    const riltobcp_header *conn = riltobcp_group_connection(group_, planned[i].module);
                    headers[i] = {conn->send_header, conn->recv_header};
                }
                // Read under the same lock as the sweep, so a time-out message quotes the value
                // that was in force even if another thread changes it straight afterwards.
                timeout = riltobcp_group_timeout(group_);
            }
        }
        if (was_closed) raise_value_error("the detector is closed");

        py::list results;
        for (std::size_t i = 0; i < planned.size(); ++i) {
            const Planned &p = planned[i];
            const riltobcp_transfer &t = group_transfers[i];
            // failure_of reports success as an empty py::object, which tests false. Python's None
            // would test true here and be taken for a failure.
            if (py::object failure = failure_of(p, t, headers[i].first, headers[i].second, timeout)) {
                // The exception object is put in the list, not raised, so one silent module does
                // not hide the answers of the others.
                results.append(failure);
            } else if (p.write) {
                results.append(py::none());
            } else {
                // Copies the data into a new Python object, so the result does not depend on
                // planned, which goes away on return.
                results.append(py::bytes(reinterpret_cast<const char *>(p.bytes.data()), p.bytes.size()));
            }
        }
        return results;
    }

    double timeout() const { return timeout_; }

    void set_timeout(double seconds) {
        // Checked first, while the interpreter lock is still held, because a bad value raises.
        const double checked = timeout_seconds(seconds);
        py::gil_scoped_release unlocked;
        std::lock_guard lock(mutex_);
        // After close() there is no group to tell, but the new value is still recorded and
        // reported by the property.
        if (group_ != nullptr) riltobcp_group_set_timeout(group_, static_cast<float>(checked));
        timeout_ = checked;
    }

    bool echo_check() const { return echo_check_; }
    const std::optional<std::string> &path() const { return path_; }

    void close() {
        py::gil_scoped_release unlocked;
        // Waits for a sweep in progress, so its connections are not destroyed under it.
        std::lock_guard lock(mutex_);
        close_group();
    }

    bool closed() {
        std::lock_guard lock(mutex_);
        return group_ == nullptr;
    }

private:
    // The caller holds the mutex, or is the constructor or destructor, where no other thread can
    // be using the object.
    void close_group() {
        riltobcp_group_destroy(group_);
        // A null group is the mark of a closed detector that run(), set_timeout() and closed()
        // test; a stale pointer would send the next sweep into freed memory.
        group_ = nullptr;
    }

    // The index must name a module, as the result is used without a null test; run() checks the
    // range before calling.
    std::string name(int index) const { return riltobcp_detector_module_at(detector_.get(), index)->name; }

    std::string peer(int index) const {
        const riltobcp_detector_module *m = riltobcp_detector_module_at(detector_.get(), index);
        return std::string(m->name) + " " + m->ip_address + ":" + std::to_string(m->port);
    }

    // None when the transfer is done and its reply whole (and, with the echo
    // check, naming its request); else the BusError or TimeoutError.
    py::object failure_of(const Planned &p, const riltobcp_transfer &t, const bcp_header &asked,
                          const bcp_header &reply, float timeout) const {
        // The tests below go from the least answer to the most: no reply, a system error, too few
        // bytes, then a whole reply that names something else. The order matters, since the header
        // comparison means something only once the replies are complete.
        const std::size_t size = p.bytes.size();
        std::string detail = std::string(p.write ? "write" : "read") + " of " + std::to_string(size) + " bytes at " +
                             hex32(p.address) + (p.write ? " to " : " from ") + peer(p.module);
        if (t.result == SOCK_TIMEOUT)
            return bus_error(ETIMEDOUT, detail + ": no reply within " + seconds_text(timeout) + " s");
        // EIO stands in when the transfer failed without recording an errno.
        if (t.result < 0) return bus_error(t.error != 0 ? t.error : EIO, detail);
        // Rounds up to whole transactions: 600 bytes need (600 + 254) / 255 = 3, and 255 bytes
        // need 1. A transfer of 0 bytes still makes one exchange, hence the lower limit of 1.
        const int blocks = std::max<int>(1, (t.length + RILTOBCP_MAX_DATA_BYTES - 1) / RILTOBCP_MAX_DATA_BYTES);
        // Each reply brings a header, and only a read's replies are counted with data: 600 bytes
        // read should total 600 plus 3 headers, 600 bytes written just 3 headers.
        const int expected = (p.write ? 0 : t.length) + blocks * RILTOBCP_HEADER_BYTES;
        if (t.result < expected) {
            // With a single block the total is the size of that one reply, so the message can say
            // so. With several blocks only the sum is known, and the last message below is used.
            if (blocks == 1 && t.result > 0)
                return bus_error(EBADMSG, detail + ": reply of " + std::to_string(t.result) + " bytes, " +
                                              std::to_string(expected) + " expected");
            if (p.write && t.result == 0) return bus_error(EIO, detail + ": the request could not be sent");
            return bus_error(EBADMSG, detail + ": replies of " + std::to_string(t.result) + " bytes in all, " +
                                          std::to_string(expected) + " expected");
        }
        // The headers are those of the last block only, so for a long transfer the address named
        // in the message can lie beyond the one asked for in the sweep.
        if (echo_check_ && (reply.address != asked.address || reply.length != asked.length))
            return bus_error(EPROTO, detail + ": the reply names " + std::to_string(reply.length) + " bytes at " +
                                         hex32(reply.address));
        return py::object();
    }

    // Freed automatically even when the constructor throws, unlike group_ below.
    std::unique_ptr<riltobcp_detector, DetectorDeleter> detector_;
    // Owned, and released only through close_group; null once closed.
    riltobcp_group *group_ = nullptr;
    double timeout_;
    const bool echo_check_;
    std::optional<std::string> path_;
    std::mutex mutex_;
};

constexpr const char *kDetectorDoc = R"doc(The raw side of a detector: its modules and one group of connections
over them, one sweep at a time. Use riltobcp.Detector.)doc";

constexpr const char *kRunDoc =
    R"doc(_run(transfers: list[tuple[int, bool, int, Buffer | int]]) -> list[bytes | None | BusError]

One sweep: each transfer is (module index, write, address, data to write or
the number of bytes to read), each module at most once. Every request leaves
first and the replies are collected together, with the interpreter lock
released once for the sweep. One entry per transfer: the bytes read, None
for a write done, or the BusError / TimeoutError of its failure (not raised).)doc";

}  // namespace

void bind_detector(py::module_ &m) {
    py::class_<Detector>(m, "_Detector", kDetectorDoc)
        .def(py::init([](const std::string &path, double timeout, bool echo_check) {
                 // No text means the file is loaded, and the path then also fills the name
                 // argument. The class holds a mutex and cannot be moved, so the factory hands
                 // pybind11 a pointer and not a value.
                 return std::make_unique<Detector>(path, std::nullopt, path, timeout, echo_check);
             }),
             py::arg("path"), py::arg("timeout") = 1.0, py::arg("echo_check") = true,
             "__init__(path: str, timeout: float = 1.0, echo_check: bool = True) -> None\n\n"
             "Loads the detector file and opens a connection to each module.")
        .def_static(
            "_parse",
            [](const std::string &text, const std::string &name, double timeout, bool echo_check) {
                // Giving the text selects parsing, even when it is empty, because the constructor
                // tests whether the optional is set and not its content.
                return std::make_unique<Detector>(std::string(), text, name, timeout, echo_check);
            },
            py::arg("text"), py::arg("name"), py::arg("timeout") = 1.0, py::arg("echo_check") = true,
            "_parse(text: str, name: str, timeout: float = 1.0, echo_check: bool = True) -> _Detector\n\n"
            "The same from the text of a detector file; `name` stands for the file in errors.")
        .def("_size", &Detector::size, "_size() -> int\n\nThe number of modules.")
        .def("_module", &Detector::module, py::arg("index"),
             "_module(index: int) -> tuple[str, str, int, str | None, int]\n\n"
             "Module `index`: name, address, port, map path (None for '-') and line.")
        .def("_matching", &Detector::matching, py::arg("pattern"),
             "_matching(pattern: str) -> list[int]\n\nThe indexes of the modules whose names match.")
        .def("_find", &Detector::find, py::arg("name"), "_find(name: str) -> int\n\nThe module's index, or -1.")
        .def("_run", &Detector::run, py::arg("transfers"), kRunDoc)
        .def("close", &Detector::close,
             "close() -> None\n\nCloses every connection; later sweeps raise ValueError. Idempotent.")
        .def_property_readonly("closed", &Detector::closed, "True once close() has run.")
        .def_property("timeout", &Detector::timeout, &Detector::set_timeout,
                      "Seconds a sweep may take at most, however many modules are silent (settable).")
        .def_property_readonly("echo_check", &Detector::echo_check,
                               "Whether datagrams that do not repeat the request's header are passed over.")
        .def_property_readonly("path", &Detector::path, "The detector file; None for from_modules().");
}

}  // namespace riltobcp_python
