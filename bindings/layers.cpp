#include <pybind11/eigen.h>

#include "bindings/arrays.hpp"
#include "bindings/bindings.hpp"
#include "bindings/describe.hpp"
#include "bindings/state.hpp"
#include "core/layer.hpp"
#include "layers/activations.hpp"
#include "layers/dense.hpp"
#include "layers/sequential.hpp"

namespace talvex::bindings {

namespace {

// Copies of the weights (in × out) and bias (1 × out), refused while a fit trains the layer.
core::Matrix weights_of(const layers::DenseLayer& layer) {
  return read_alone(layer.training_gate(), "DenseLayer.get_weights cannot read the weights while fit is using the layer",
                    [&] { return layer.get_weights(); });
}
core::Matrix bias_of(const layers::DenseLayer& layer) {
  return read_alone(layer.training_gate(), "DenseLayer.get_bias cannot read the bias while fit is using the layer",
                    [&] { return layer.get_bias(); });
}

}  // namespace

void bind_layer_interface(py::module_& m) {
  py::class_<core::Layer, std::shared_ptr<core::Layer>>(m, "Layer")
      .def("__repr__", py::overload_cast<const core::Layer&>(&describe))
      .def("__reduce__", &reduce_to_state);
}

void bind_layers(py::module_& m) {
  using namespace layers;
  // set_weights and set_bias take what fit takes for X, converted the same way.
  def_state(py::class_<DenseLayer, core::Layer, std::shared_ptr<DenseLayer>>(m, "DenseLayer"))
      .def(py::init<int, int>())
      .def("get_weights", &weights_of)
      .def("get_bias", &bias_of)
      .def("set_weights", [](DenseLayer& layer, const FloatRows& w) { layer.set_weights(w.matrix()); }, py::arg("w"))
      .def("set_bias", [](DenseLayer& layer, const FloatRows& b) { layer.set_bias(b.matrix()); }, py::arg("b"));
  def_state(py::class_<ReLULayer, core::Layer, std::shared_ptr<ReLULayer>>(m, "ReLULayer")).def(py::init<>());
  def_state(py::class_<LeakyReLULayer, core::Layer, std::shared_ptr<LeakyReLULayer>>(m, "LeakyReLULayer"))
      .def(py::init<float>(), py::arg("alpha") = 0.01f);
  // None is refused by argument conversion, before anything is appended.
  def_state(py::class_<Sequential, core::Layer, std::shared_ptr<Sequential>>(m, "Sequential"))
      .def(py::init<>())
      .def("add", &Sequential::add, py::arg("layer").none(false));
}

}  // namespace talvex::bindings
