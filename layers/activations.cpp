#include "layers/activations.hpp"

namespace talvex::layers {

core::Tensor* ReLULayer::forward(core::Graph& graph, core::Tensor* input) { return graph.relu(input); }

core::Tensor* LeakyReLULayer::forward(core::Graph& graph, core::Tensor* input) {
  return graph.leaky_relu(input, alpha);
}

core::Activation LeakyReLULayer::fusable_activation() const {
  // A negative slope makes negative sums positive: the fused backward pass could not tell
  // them from its output.
  if (alpha < 0.0f) return {};
  return {core::Activation::Kind::leaky_relu, alpha};
}

}  // namespace talvex::layers
