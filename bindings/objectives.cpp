#include "bindings/bindings.hpp"
#include "bindings/describe.hpp"
#include "bindings/state.hpp"
#include "core/losses.hpp"
#include "core/regularizer.hpp"

namespace talvex::bindings {

void bind_objectives(py::module_& m) {
  using namespace core;
  py::class_<Loss, std::shared_ptr<Loss>>(m, "Loss")
      .def("__repr__", py::overload_cast<const Loss&>(&describe))
      .def("__reduce__", &reduce_to_state);
  def_state(py::class_<MSELoss, Loss, std::shared_ptr<MSELoss>>(m, "MSELoss")).def(py::init<>());
  using SoftmaxLoss = SoftmaxCrossEntropyLoss;
  def_state(py::class_<SoftmaxLoss, Loss, std::shared_ptr<SoftmaxLoss>>(m, "SoftmaxCrossEntropyLoss")).def(py::init<>());
  py::class_<Regularizer, std::shared_ptr<Regularizer>>(m, "Regularizer")
      .def("__repr__", py::overload_cast<const Regularizer&>(&describe))
      .def("__reduce__", &reduce_to_state);
  def_state(py::class_<L2Regularizer, Regularizer, std::shared_ptr<L2Regularizer>>(m, "L2Regularizer"))
      .def(py::init<float>(), py::arg("l2") = 1e-4f);
}

}  // namespace talvex::bindings
