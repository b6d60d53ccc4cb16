// riltobcp._riltobcp: the C++ side of the riltobcp package. The package's
// __init__.py imports it and puts the public names together.
#include <pybind11/pybind11.h>

#include "bindings.h"
#include "python_errors.h"
#include "riltobcp.h"
#include "riltobcp_protocol.h"
#include "riltobcp_version.h"

namespace py = pybind11;

// Runs when Python imports the extension; an exception from any step makes the import fail.
PYBIND11_MODULE(_riltobcp, m) {
    // Every docstring starts with its own signature, written for people.
    py::options options;
    // Applies to functions bound while `options` is alive, so it has to precede the bind calls and
    // last until the end of this function.
    options.disable_function_signatures();

    m.doc() = "The C++ side of the riltobcp package; import riltobcp instead.";
    // Done before the bindings, so the error classes are in place before a bound function can be
    // called.
    riltobcp_python::load_error_classes();
    riltobcp_python::bind_register_map(m);
    riltobcp_python::bind_module(m);
    riltobcp_python::bind_data_port(m);
    riltobcp_python::bind_emulator(m);
    riltobcp_python::bind_detector(m);

    // Writes only 0 or 1, while trace() counts any positive value as on.
    m.def(
        "set_trace", [](bool on) { riltobcp_debug = on ? 1 : 0; }, py::arg("on"),
        "set_trace(on: bool) -> None\n\n"
        "Turns the C library's trace on standard output on or off (one switch for the process).");
    m.def(
        "trace", [] { return riltobcp_debug > 0; }, "trace() -> bool\n\nWhether the C library traces.");
    m.def(
        "set_spin_cap", [](int microseconds) { sock_set_spin(microseconds); }, py::arg("microseconds"),
        "set_spin_cap(microseconds: int) -> None\n\n"
        "How long a receive may spin before it blocks, for every connection of the process\n"
        "(0: never spin; clamped to 0..1000).");
    // Returns the cap after clamping: set_spin_cap(5000) reads back as 1000.
    m.def(
        "spin_cap", [] { return sock_spin_cap(); }, "spin_cap() -> int\n\nThe spin cap in force, in microseconds.");

    m.attr("DEFAULT_PORT") = RILTOBCP_DEFAULT_PORT;
    m.attr("MAX_TRANSACTION_BYTES") = RILTOBCP_MAX_DATA_BYTES;
    m.attr("__version__") = RILTOBCP_VERSION_STRING;
}
