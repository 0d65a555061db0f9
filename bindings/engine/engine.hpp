#pragma once

#include <pybind11/pybind11.h>

namespace talvex::engine_bindings {

namespace py = pybind11;

// Each registers one topic's classes and functions on kestrix._engine, in module-body order.
void bind_network(py::module_& m);
void bind_trainer(py::module_& m);

}  // namespace talvex::engine_bindings
