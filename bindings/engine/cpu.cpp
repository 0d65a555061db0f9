#include <string>

#include "bindings/engine/engine.hpp"
#include "core/kernels/cpu.hpp"

namespace talvex::engine_bindings {

// This module holds its own copy of the core library, so it reads KESTRIX_CPU_CAPABILITY
// itself: a value that is unknown, or that this CPU cannot run, leaves the best one in use,
// with a warning (the same one kestrix_core gives).
void bind_cpu(py::module_& m) {
  const std::string problem = core::kernels::apply_capability_setting();
  if (!problem.empty() && PyErr_WarnEx(PyExc_RuntimeWarning, problem.c_str(), 1) != 0) throw py::error_already_set();
  m.def(
      "cpu_capability",
      [] { return std::string(core::kernels::capability_name(core::kernels::active_capability())); },
      "The instruction set the engine's product kernels use: 'avx512', 'avx2' or 'baseline' on x86-64,"
      " 'neon' or 'baseline' on 64-bit ARM.");
}

}  // namespace talvex::engine_bindings
