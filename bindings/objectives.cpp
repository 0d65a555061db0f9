#include "bindings/bindings.hpp"
#include "core/losses.hpp"
#include "core/regularizer.hpp"

namespace talvex::bindings {

void bind_objectives(py::module_& m) {
  using namespace core;
  py::class_<Loss, std::shared_ptr<Loss>>(m, "Loss");
  py::class_<MSELoss, Loss, std::shared_ptr<MSELoss>>(m, "MSELoss").def(py::init<>());
  py::class_<SoftmaxCrossEntropyLoss, Loss, std::shared_ptr<SoftmaxCrossEntropyLoss>>(m, "SoftmaxCrossEntropyLoss")
      .def(py::init<>());
  py::class_<Regularizer, std::shared_ptr<Regularizer>>(m, "Regularizer");
  py::class_<L2Regularizer, Regularizer, std::shared_ptr<L2Regularizer>>(m, "L2Regularizer")
      .def(py::init<float>(), py::arg("l2") = 1e-4f);
}

}  // namespace talvex::bindings
