#include <pybind11/eigen.h>
#include <pybind11/numpy.h>

#include <chrono>
#include <memory>

#include "bindings/bindings.hpp"
#include "core/model.hpp"

namespace talvex::bindings {

// A 1-D or 2-D argument as an aligned, C-ordered float32 NumPy array: the caller's array
// itself when it already is one, otherwise NumPy's float32 copy of it. C order is all the
// engine needs: each row starts `cols` floats after the previous one, whatever strides
// NumPy reports for an axis of length one; alignment keeps every float load aligned.
struct FloatRows {
  py::array_t<float, py::array::c_style | py::array::forcecast | py::detail::npy_api::NPY_ARRAY_ALIGNED_> array;

  // rows × cols view; a 1-D array of length n is one column of n rows.
  core::ConstMatrixRef matrix() const {
    const auto rows = static_cast<Eigen::Index>(array.shape(0));
    const auto cols = array.ndim() == 2 ? static_cast<Eigen::Index>(array.shape(1)) : Eigen::Index{1};
    return Eigen::Map<const core::Matrix>(array.data(), rows, cols);
  }
};

}  // namespace talvex::bindings

namespace pybind11::detail {

template <>
struct type_caster<talvex::bindings::FloatRows> {
  PYBIND11_TYPE_CASTER(talvex::bindings::FloatRows,
                       const_name("numpy.ndarray[numpy.float32[m, n], flags.c_contiguous]"));

  bool load(handle src, bool convert) {
    using Array = decltype(value.array);
    if (!convert && !Array::check_(src)) return false;
    Array array = Array::ensure(src);
    if (!array || array.ndim() < 1 || array.ndim() > 2) return false;
    value.array = std::move(array);
    return true;
  }
};

}  // namespace pybind11::detail

namespace talvex::bindings {

namespace {

// How often a long call asks Python whether a signal handler wants to raise.
constexpr auto kSignalInterval = std::chrono::milliseconds(50);

// A stop check for the engine: at most every kSignalInterval it takes the interpreter lock
// and runs Python's pending signal handlers; the exception one raises (KeyboardInterrupt
// for Ctrl-C) ends the call. Runs only on the thread that made the call.
core::StopCheck signal_check() {
  auto next = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now() +
                                                                      kSignalInterval);
  return [next] {
    const auto now = std::chrono::steady_clock::now();
    if (now < *next) return;
    *next = now + kSignalInterval;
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
  const core::StopCheck stop = signal_check();
  py::gil_scoped_release release;
  model.fit(X.matrix(), y.matrix(), epochs, batch_size, tol, n_iter_no_change, verbose, stop);
}

core::Matrix predict(const core::Model& model, const FloatRows& X) {
  const core::StopCheck stop = signal_check();
  py::gil_scoped_release release;
  return model.predict(X.matrix(), stop);
}

}  // namespace

void bind_model(py::module_& m) {
  using core::Model;
  py::class_<Model, std::shared_ptr<Model>>(m, "Model")
      .def(py::init<>())
      .def("add", &Model::add, py::arg("layer").none(false))
      .def("compile", &Model::compile, py::arg("optimizer"), py::arg("loss_fn"), py::arg("regularizer") = py::none())
      .def("fit", &fit, py::arg("X"), py::arg("y"), py::arg("epochs"), py::arg("batch_size") = 32,
           py::arg("tol") = 1e-4f, py::arg("n_iter_no_change") = 10, py::arg("verbose") = true)
      .def("predict", &predict, py::arg("X"));
}

}  // namespace talvex::bindings
