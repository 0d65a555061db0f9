#include <string>

#include "bindings/bindings.hpp"
#include "core/kernels/cpu.hpp"
#include "core/parallel.hpp"

namespace talvex::bindings {

namespace {

namespace kernels = core::kernels;

// KESTRIX_CPU_CAPABILITY, when set, forces the kernels' instruction set; a value that is
// unknown, or that this CPU cannot run, leaves the best one in use, with a warning.
void apply_capability_setting() {
  const std::string problem = kernels::apply_capability_setting();
  if (problem.empty()) return;
  if (PyErr_WarnEx(PyExc_RuntimeWarning, problem.c_str(), 1) != 0) throw py::error_already_set();
}

// OMP_NUM_THREADS that is not a thread count the engine takes leaves the CPU count in use,
// with a warning.
void check_thread_setting() {
  const std::string problem = core::thread_setting_problem();
  if (problem.empty()) return;
  if (PyErr_WarnEx(PyExc_RuntimeWarning, problem.c_str(), 1) != 0) throw py::error_already_set();
}

}  // namespace

void bind_cpu(py::module_& m) {
  apply_capability_setting();
  check_thread_setting();
  m.def(
      "cpu_capability", [] { return std::string(kernels::capability_name(kernels::active_capability())); },
      "The instruction set the matrix-product kernels use: 'avx512', 'avx2' or 'baseline' on x86-64,"
      " 'neon' or 'baseline' on 64-bit ARM.");
}

}  // namespace talvex::bindings
