#include <pybind11/eigen.h>

#include <time.h>

#include <chrono>
#include <cstdint>
#include <memory>

#include "bindings/arrays.hpp"
#include "bindings/bindings.hpp"
#include "bindings/describe.hpp"
#include "bindings/onnx.hpp"
#include "bindings/released.hpp"
#include "bindings/state.hpp"
#include "core/model.hpp"

namespace talvex::bindings {

namespace {

// How often a long call asks Python whether a signal handler wants to raise.
constexpr auto kSignalInterval = std::chrono::milliseconds(50);

// Milliseconds on the system's coarse monotonic clock: a few milliseconds' resolution, read
// without the cycle counter, since the engine asks for it at every stop point.
std::int64_t coarse_milliseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// A stop check for the engine: at most every kSignalInterval it takes the interpreter lock
// and runs Python's pending signal handlers; the exception one raises (KeyboardInterrupt
// for Ctrl-C) ends the call. Runs only on the thread that made the call. Only the main
// thread runs signal handlers, so a call made on another thread gets none (and never asks
// for the lock before its end).
core::StopCheck signal_check() {
  if (!_PyOS_IsMainThread()) return nullptr;
  auto next = std::make_shared<std::int64_t>(coarse_milliseconds() + kSignalInterval.count());
  return [next] {
    const std::int64_t now = coarse_milliseconds();
    if (now < *next) return;
    *next = now + kSignalInterval.count();
    py::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  };
}

// Python's own buffered output goes out before the engine writes its first line.
void flush_python_stdout() {
  try {
    py::object out = py::module_::import("sys").attr("stdout");
    if (!out.is_none()) out.attr("flush")();
  } catch (py::error_already_set&) {
    // A closed or broken sys.stdout is the script's business, not a reason to refuse training.
  }
}

void fit(core::Model& model, const FloatRows& X, const FloatRows& y, int epochs, int batch_size, float tol,
         int n_iter_no_change, bool verbose) {
  if (verbose) flush_python_stdout();
  follow_package_thread_limit();
  const core::StopCheck stop = signal_check();
  without_lock([&] {
    model.fit(X.matrix(), y.matrix(), epochs, batch_size, tol, n_iter_no_change, verbose, stop);
    return true;
  });
}

core::Matrix predict(const core::Model& model, const FloatRows& X) {
  follow_package_thread_limit();
  const core::StopCheck stop = signal_check();
  return without_lock([&] { return model.predict(X.matrix(), stop); });
}

}  // namespace

void bind_model(py::module_& m) {
  using core::Model;
  watch_interpreter_exit();
  def_state(py::class_<Model, std::shared_ptr<Model>>(m, "Model"))
      .def(py::init<>())
      .def("add", &Model::add, py::arg("layer").none(false))
      .def("compile", &Model::compile, py::arg("optimizer"), py::arg("loss_fn"), py::arg("regularizer") = py::none())
      .def("fit", &fit, py::arg("X"), py::arg("y"), py::arg("epochs"), py::arg("batch_size") = 32,
           py::arg("tol") = 1e-4f, py::arg("n_iter_no_change") = 10, py::arg("verbose") = true)
      .def("predict", &predict, py::arg("X"))
      .def("to_onnx", &to_onnx, py::arg("path") = py::none())
      .def("__repr__", py::overload_cast<const Model&>(&describe))
      .def("__reduce__", &reduce_to_state);
}

}  // namespace talvex::bindings
