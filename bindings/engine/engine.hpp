#pragma once

#include <pybind11/pybind11.h>

namespace talvex::engine_bindings {

namespace py = pybind11;

// Each registers one topic's classes and functions on kestrix._engine, in module-body order.
void bind_cpu(py::module_& m);
void bind_network(py::module_& m);
void bind_trainer(py::module_& m);
void bind_threads(py::module_& m);

// The name of the capsule that holds the pool's thread-limit cell (kestrix_core looks it up).
inline constexpr const char* kThreadLimitCapsule = "kestrix._engine._thread_limit_cell";

}  // namespace talvex::engine_bindings
