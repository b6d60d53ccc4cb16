// The parts of the _riltobcp extension, each bound in a file of its own.
#ifndef PYTHON_BINDINGS_H
#define PYTHON_BINDINGS_H

#include <pybind11/pybind11.h>

namespace riltobcp_python {

void bind_module(pybind11::module_ &m);
void bind_data_port(pybind11::module_ &m);
void bind_emulator(pybind11::module_ &m);
void bind_register_map(pybind11::module_ &m);
void bind_detector(pybind11::module_ &m);

}  // namespace riltobcp_python

#endif
