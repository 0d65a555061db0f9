#include <pybind11/eigen.h>

#include "bindings/bindings.hpp"
#include "core/model.hpp"

namespace talvex::bindings {

namespace {

void fit(core::Model& model, const core::ConstMatrixRef& X, const core::ConstMatrixRef& y, int epochs,
         int batch_size, float tol, int n_iter_no_change, bool verbose) {
  model.fit(X, y, core::FitOptions{epochs, batch_size, tol, n_iter_no_change, verbose});
}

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
      .def("predict", &Model::predict, py::arg("X"), py::call_guard<py::gil_scoped_release>());
}

}  // namespace talvex::bindings
