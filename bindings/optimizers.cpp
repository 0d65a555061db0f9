#include "bindings/bindings.hpp"
#include "bindings/describe.hpp"
#include "bindings/state.hpp"
#include "core/optimizers.hpp"

namespace talvex::bindings {

void bind_optimizers(py::module_& m) {
  using namespace core;
  py::class_<Optimizer, std::shared_ptr<Optimizer>>(m, "Optimizer")
      .def("__repr__", py::overload_cast<const Optimizer&>(&describe))
      .def("__reduce__", &reduce_to_state);
  def_state(py::class_<SGD, Optimizer, std::shared_ptr<SGD>>(m, "SGD"))
      .def(py::init<float>(), py::arg("learning_rate") = 0.01f);
  def_state(py::class_<Adam, Optimizer, std::shared_ptr<Adam>>(m, "Adam"))
      .def(py::init<float>(), py::arg("learning_rate") = 0.001f);
}

}  // namespace talvex::bindings
