// How the binding raises: failures on the wire as riltobcp.BusError /
// riltobcp.TimeoutError (defined in riltobcp/_errors.py, so that their
// docstrings and their class tree are plain Python), mistakes in a call as
// ValueError. Each function sets the Python error and throws
// py::error_already_set, so it is called with the interpreter lock held.
#ifndef PYTHON_PYTHON_ERRORS_H
#define PYTHON_PYTHON_ERRORS_H

#include <pybind11/pybind11.h>

#include <string>

namespace riltobcp_python {

// Finds the exception classes; called once when the extension is imported.
void load_error_classes();

// BusError (or TimeoutError when error is ETIMEDOUT) with errno `error`, the
// system's text for it and `detail`.
[[noreturn]] void raise_bus_error(int error, const std::string &detail);

// The same, with extra attributes on the exception object (e.g. the words
// that came before a failure).
[[noreturn]] void raise_bus_error(int error, const std::string &detail, const pybind11::dict &attributes);

// The same exception object, not raised: for results that collect failures.
pybind11::object bus_error(int error, const std::string &detail);

[[noreturn]] void raise_value_error(const std::string &message);

// Seconds as people write them: "0.2", "1.5".
std::string seconds_text(double seconds);

// "0x%08x"
std::string hex32(uint32_t value);

}  // namespace riltobcp_python

#endif
