#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <memory>
#include <optional>
#include <string>

#include "core/mlp/perceptron.hpp"
#include "core/parallel.hpp"
#include "core/use_gate.hpp"

// What the module's topics share: the stop check of a long call, the inputs they take and the
// network they hold.
namespace talvex::engine_bindings {

namespace py = pybind11;

// A stop check for a long call: at most every 50 ms it takes the interpreter lock and runs
// Python's pending signal handlers; the exception one raises (KeyboardInterrupt for Ctrl-C)
// ends the call. Only the main thread runs signal handlers, so a call made on another thread
// gets none.
core::StopCheck signal_check();

// Flags of the arrays the engine reads: C order, each element at an address of its own
// alignment (NumPy's copy otherwise), any dtype cast.
constexpr int kReadable = py::array::c_style | py::array::forcecast | py::detail::npy_api::NPY_ARRAY_ALIGNED_;

// A float32 array, C-ordered and aligned: the caller's own when it is one, else NumPy's copy.
using FloatArray = py::array_t<float, kReadable>;

// A CSR matrix handed in from SciPy's arrays, which it keeps alive.
struct Csr {
  FloatArray data;
  py::array_t<std::int32_t, kReadable> indices;
  py::array_t<std::int64_t, kReadable> indptr;
  long long columns;
};

// X as the engine reads it (a dense float32 array or a Csr), with what keeps its data alive.
struct Rows {
  std::optional<FloatArray> dense;
  const Csr* csr = nullptr;
  std::optional<core::RowSource> source;
  const core::RowSource& get() const { return *source; }
};

// X as a RowSource, checked: 2-D, `columns` columns (when > 0); `what` names the call ("predict").
Rows rows_of(const py::handle& X, long long columns, const char* what);

// A float32 array of rows × columns (a 1-D array of length rows stands for one column),
// checked; `what` names the call and the argument ("loss_and_gradient: Y").
FloatArray matrix_of(const py::handle& array, long long rows, long long columns, const char* what);

// Sample weights: null for None, else a float32 vector of `rows` values, kept in `keep`.
const float* weights_of(const py::handle& weight, long long rows, const char* what, std::optional<FloatArray>& keep);

// A network and the gate that keeps one call from changing it while another reads it: passes
// use it, set_parameters changes it, a Trainer.run holds it. A child forked meanwhile keeps
// only the forking thread's uses.
struct Network {
  core::Perceptron net;
  mutable core::UseGate gate;
};

}  // namespace talvex::engine_bindings
