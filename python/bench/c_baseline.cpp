// The C side of the Python benchmark: the same reads through the C library
// alone, in a loop in C++, so bench.py can time Python and C in one process
// against one emulator, one after the other. Not installed.
//
//   read_loop(port, address, length, iterations, timeout) -> seconds
//     `iterations` reads of `length` bytes at `address` from 127.0.0.1:port
//     into one buffer, each split into transactions of at most 255 bytes,
//     with the socket layer's reply match on and every reply's size checked,
//     as Module does by default (and riltobcp-reg); the interpreter lock is
//     released for the whole loop. Raises RuntimeError on the first failure.
//   set_spin_cap(microseconds)
//     the spin cap of this module's own copy of the socket layer (each
//     extension links the layer statically), so both sides can be set alike.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "riltobcp.h"
#include "riltobcp_protocol.h"

namespace py = pybind11;

namespace {

double read_loop(int port, uint32_t address, int length, long iterations, double timeout) {
    std::string ip = "127.0.0.1";
    riltobcp_header connection{};
    if (riltobcp_open(&connection, ip.data(), port, RILTOBCP_MAX_DATA_BYTES) < 0)
        throw std::runtime_error("riltobcp_open failed");
    connection.sock_udp_header.timeout = static_cast<float>(timeout);
    if (riltobcp_connect(&connection) < 0 ||
        sock_set_reply_match(&connection.sock_udp_header, RILTOBCP_REPLY_ECHO_MASK) < 0) {
        riltobcp_close(&connection);
        throw std::runtime_error("riltobcp_connect or sock_set_reply_match failed");
    }
    std::vector<uint8_t> buffer(static_cast<std::size_t>(length));
    int failed_status = 0;
    std::chrono::steady_clock::duration elapsed{};
    {
        py::gil_scoped_release unlocked;
        const auto started = std::chrono::steady_clock::now();
        for (long i = 0; i < iterations && failed_status == 0; ++i) {
            int offset = 0;
            do {
                const int chunk = std::min(RILTOBCP_MAX_DATA_BYTES, length - offset);
                int retlen = 0;
                const int status = riltobcp_read_registers(&connection, static_cast<int>(address + offset),
                                                           buffer.data() + offset, chunk, &retlen);
                if (status < chunk + RILTOBCP_HEADER_BYTES) {
                    failed_status = status < 0 ? status : -1;
                    break;
                }
                offset += chunk;
            } while (offset < length);
        }
        elapsed = std::chrono::steady_clock::now() - started;
    }
    riltobcp_disconnect(&connection);
    riltobcp_close(&connection);
    if (failed_status != 0) throw std::runtime_error("read failed with status " + std::to_string(failed_status));
    return std::chrono::duration<double>(elapsed).count();
}

}  // namespace

PYBIND11_MODULE(riltobcp_c_baseline, m) {
    m.doc() = "The C library's reads in a C++ loop, for bench.py.";
    m.def("read_loop", &read_loop, py::arg("port"), py::arg("address"), py::arg("length"), py::arg("iterations"),
          py::arg("timeout") = 5.0);
    m.def("set_spin_cap", &sock_set_spin, py::arg("microseconds"));
    m.def("spin_cap", &sock_spin_cap);
}
