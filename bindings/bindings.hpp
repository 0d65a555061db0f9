#pragma once

#include <pybind11/pybind11.h>

#include "bindings/initialised.hpp"
#include "bindings/main_thread.hpp"

namespace talvex::bindings {

namespace py = pybind11;

// Each registers one topic's functions and classes on the module, in module-body order.
void bind_random(py::module_& m);
void bind_cpu(py::module_& m);
void bind_layer_interface(py::module_& m);
void bind_objectives(py::module_& m);
void bind_optimizers(py::module_& m);
void bind_layers(py::module_& m);
void bind_model(py::module_& m);

// Once the kestrix package's engine module is loaded, makes this module's engine calls follow
// the thread limit kept there (which threadpoolctl sets); called with the interpreter lock
// held as each fit and predict begins.
void follow_package_thread_limit();

}  // namespace talvex::bindings
