// The checks every call's arguments go through before anything reaches the
// wire, each raising a ValueError (or TypeError) that names the problem.
// Called with the interpreter lock held.
#ifndef PYTHON_ARGUMENTS_H
#define PYTHON_ARGUMENTS_H

#include <Python.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include <pybind11/pybind11.h>

namespace riltobcp_python {

// Any integer (int, numpy integer, anything with __index__) from 0 to 0xffffffff.
uint32_t bus_address(pybind11::handle value);

// A non-negative integer; `what` names it in the message ("length").
std::size_t byte_count(pybind11::handle value, const char *what);

// A block of `size` bytes at address must end at or below 0xffffffff.
void check_block(uint32_t address, std::size_t size);

// Dotted IPv4 text; the parsed address goes to *parsed when it is given.
std::string ip_address(const std::string &text, sockaddr_in *parsed = nullptr);

// 1..65535, or 0..65535 with allow_zero (an ephemeral port for a server).
int port_number(long long port, bool allow_zero);

// Positive and finite seconds, at most a day (the socket layer keeps a float).
double timeout_seconds(double seconds);

// A rate of the emulator's faults: 0 to 1.
double fault_rate(double rate, const char *what);

// A caller's buffer, held for the length of one call: C-contiguous bytes,
// writable when asked for. Raises BufferError/TypeError as the exporter says.
class HeldBuffer {
public:
    HeldBuffer(pybind11::handle object, bool writable);
    ~HeldBuffer() { PyBuffer_Release(&view_); }
    HeldBuffer(const HeldBuffer &) = delete;
    HeldBuffer &operator=(const HeldBuffer &) = delete;

    uint8_t *data() const { return static_cast<uint8_t *>(view_.buf); }
    std::size_t size() const { return static_cast<std::size_t>(view_.len); }

private:
    Py_buffer view_{};
};

}  // namespace riltobcp_python

#endif
