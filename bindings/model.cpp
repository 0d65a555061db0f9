#include <pybind11/eigen.h>
#include <pybind11/numpy.h>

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

void fit(core::Model& model, const FloatRows& X, const FloatRows& y, int epochs, int batch_size, float tol,
         int n_iter_no_change, bool verbose) {
  model.fit(X.matrix(), y.matrix(), core::FitOptions{epochs, batch_size, tol, n_iter_no_change, verbose});
}

core::Matrix predict(const core::Model& model, const FloatRows& X) { return model.predict(X.matrix()); }

}  // namespace

void bind_model(py::module_& m) {
  using core::Model;
  py::class_<Model, std::shared_ptr<Model>>(m, "Model")
      .def(py::init<>())
      .def("add", &Model::add, py::arg("layer").none(false))
      .def("compile", &Model::compile, py::arg("optimizer"), py::arg("loss_fn"), py::arg("regularizer") = py::none())
      .def("fit", &fit, py::arg("X"), py::arg("y"), py::arg("epochs"), py::arg("batch_size") = 32,
           py::arg("tol") = 1e-4f, py::arg("n_iter_no_change") = 10, py::arg("verbose") = true,
           py::call_guard<py::gil_scoped_release>())
      .def("predict", &predict, py::arg("X"), py::call_guard<py::gil_scoped_release>());
}

}  // namespace talvex::bindings
