#include <pybind11/eigen.h>

#include "bindings/bindings.hpp"
#include "core/layer.hpp"
#include "layers/activations.hpp"
#include "layers/dense.hpp"
#include "layers/sequential.hpp"

namespace talvex::bindings {

void bind_layer_interface(py::module_& m) {
  py::class_<core::Layer, std::shared_ptr<core::Layer>>(m, "Layer");
}

void bind_layers(py::module_& m) {
  using namespace layers;
  py::class_<DenseLayer, core::Layer, std::shared_ptr<DenseLayer>>(m, "DenseLayer")
      .def(py::init<int, int>())
      .def("get_weights", &DenseLayer::get_weights)
      .def("get_bias", &DenseLayer::get_bias);
  py::class_<ReLULayer, core::Layer, std::shared_ptr<ReLULayer>>(m, "ReLULayer").def(py::init<>());
  py::class_<LeakyReLULayer, core::Layer, std::shared_ptr<LeakyReLULayer>>(m, "LeakyReLULayer")
      .def(py::init<float>(), py::arg("alpha") = 0.01f);
  // None is refused by argument conversion, before anything is appended.
  py::class_<Sequential, core::Layer, std::shared_ptr<Sequential>>(m, "Sequential")
      .def(py::init<>())
      .def("add", &Sequential::add, py::arg("layer").none(false));
}

}  // namespace talvex::bindings
