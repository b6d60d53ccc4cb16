/*
 * Turns failures into Python exceptions. load_error_classes() fills two process-wide class
 * pointers, and the bus-error functions choose between them by whether the errno is ETIMEDOUT. The
 * pointers are null until that load has run, so it has to come before any bus error is built.
 */
#include "python_errors.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace py = pybind11;

namespace riltobcp_python {

namespace {

// Borrowed for the life of the process: the package module keeps them alive.
PyObject *bus_error_class = nullptr;
PyObject *timeout_error_class = nullptr;

}  // namespace

void load_error_classes() {
    py::module_ errors = py::module_::import("riltobcp._errors");
    py::object bus_error = errors.attr("BusError");
    py::object timeout_error = errors.attr("TimeoutError");
    // release() gives up the reference without dropping it, so the class outlives this function's
    // local objects.
    bus_error_class = bus_error.release().ptr();
    timeout_error_class = timeout_error.release().ptr();
}

void raise_bus_error(int error, const std::string &detail) {
    PyObject *cls = error == ETIMEDOUT ? timeout_error_class : bus_error_class;
    py::tuple args = py::make_tuple(error, std::strerror(error), detail);
    PyErr_SetObject(cls, args.ptr());
    throw py::error_already_set();
}

void raise_bus_error(int error, const std::string &detail, const py::dict &attributes) {
    py::handle cls = error == ETIMEDOUT ? timeout_error_class : bus_error_class;
    py::object exception = cls(error, std::strerror(error), detail);
    // Attributes need an exception object to sit on, so it is built here first instead of being
    // left to PyErr_SetObject as in the overload above.
    for (auto item : attributes) py::setattr(exception, item.first, item.second);
    PyErr_SetObject(cls.ptr(), exception.ptr());
    throw py::error_already_set();
}

py::object bus_error(int error, const std::string &detail) {
    py::handle cls = error == ETIMEDOUT ? timeout_error_class : bus_error_class;
    return cls(error, std::strerror(error), detail);
}

void raise_value_error(const std::string &message) {
    PyErr_SetString(PyExc_ValueError, message.c_str());
    throw py::error_already_set();
}

std::string seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", seconds);
    return text;
}

std::string hex32(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

}  // namespace riltobcp_python
