/*
 * Turns loosely typed Python arguments into range-checked C++ values, raising a Python exception
 * for whatever does not fit. Integers go through as_integer and then a 64-bit conversion with an
 * overflow flag, so a huge Python int is refused and not wrapped. Addresses and block sizes are
 * measured against the same kLastAddress. The functions share no state and can be called in any
 * order, though check_block expects an address and size already converted.
 */
#include "arguments.h"

#include <arpa/inet.h>

#include <cmath>

#include "python_errors.h"

namespace py = pybind11;

namespace riltobcp_python {

namespace {

constexpr unsigned long long kLastAddress = 0xffffffffULL;
constexpr double kLongestTimeout = 86400.0;

// The value as a Python int: ints pass, numpy integers and other __index__
// types convert, floats and text are a TypeError.
py::object as_integer(py::handle value) {
    PyObject *index = PyNumber_Index(value.ptr());
    if (index == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(index);
}

std::string hex_text(py::handle integer) { return py::str("{:#x}").format(integer).cast<std::string>(); }

}  // namespace

uint32_t bus_address(py::handle value) {
    py::object integer = as_integer(value);
    int overflow = 0;
    const long long number = PyLong_AsLongLongAndOverflow(integer.ptr(), &overflow);
    // -1 is also a legitimate value, so only a pending exception marks an error; an int beyond 64
    // bits gives -1 with overflow set and no exception.
    if (number == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0 || number < 0 || static_cast<unsigned long long>(number) > kLastAddress)
        raise_value_error("address " + hex_text(integer) + " is outside 32 bits (0 to 0xffffffff)");
    return static_cast<uint32_t>(number);
}

std::size_t byte_count(py::handle value, const char *what) {
    py::object integer = as_integer(value);
    int overflow = 0;
    const long long number = PyLong_AsLongLongAndOverflow(integer.ptr(), &overflow);
    if (number == -1 && PyErr_Occurred()) throw py::error_already_set();
    // On positive overflow number is -1 too, so the sign counts only when overflow is 0; otherwise
    // 2**70 would be called negative.
    if (overflow < 0 || (overflow == 0 && number < 0))
        raise_value_error(std::string(what) + " " + py::str(integer).cast<std::string>() + " is negative");
    // A count of exactly 2**32 passes: it is the whole address space, starting at 0.
    if (overflow > 0 || static_cast<unsigned long long>(number) > kLastAddress + 1)
        raise_value_error(std::string(what) + " " + py::str(integer).cast<std::string>() +
                          " is more than the 32-bit address space");
    return static_cast<std::size_t>(number);
}

void check_block(uint32_t address, std::size_t size) {
    // Compares the last byte's address in 64 bits: 2 bytes at 0xfffffffe end at 0xffffffff and
    // pass, 3 do not. An empty block passes anywhere, and testing it first keeps size - 1 from
    // wrapping.
    if (size > 0 && static_cast<unsigned long long>(address) + (size - 1) > kLastAddress)
        raise_value_error("a block of " + std::to_string(size) + " bytes at " + hex32(address) +
                          " runs past 0xffffffff");
}

std::string ip_address(const std::string &text, sockaddr_in *parsed) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    if (::inet_pton(AF_INET, text.c_str(), &address.sin_addr) != 1)
        raise_value_error("'" + text + "' is not a dotted IPv4 address");
    if (parsed != nullptr) *parsed = address;
    return text;
}

int port_number(long long port, bool allow_zero) {
    if (port < (allow_zero ? 0 : 1) || port > 65535)
        raise_value_error("port " + std::to_string(port) + " is outside " + (allow_zero ? "0" : "1") + "..65535");
    return static_cast<int>(port);
}

double timeout_seconds(double seconds) {
    // Written as a negation so that NaN, for which every ordered comparison is false, is refused.
    if (!(seconds > 0) || !std::isfinite(seconds) || seconds > kLongestTimeout)
        raise_value_error("timeout " + py::str(py::float_(seconds)).cast<std::string>() +
                          " s is not a positive number of seconds up to a day");
    return seconds;
}

double fault_rate(double rate, const char *what) {
    if (!(rate >= 0 && rate <= 1))
        raise_value_error(std::string(what) + " " + py::str(py::float_(rate)).cast<std::string>() + " is outside 0..1");
    return rate;
}

HeldBuffer::HeldBuffer(py::handle object, bool writable) {
    const int flags = writable ? (PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) : PyBUF_C_CONTIGUOUS;
    // Throwing from the constructor means the destructor does not run, so a view that was never
    // acquired is not released.
    if (PyObject_GetBuffer(object.ptr(), &view_, flags) != 0) throw py::error_already_set();
}

}  // namespace riltobcp_python
