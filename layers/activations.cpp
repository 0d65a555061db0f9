#include "layers/activations.hpp"

namespace talvex::layers {

core::Tensor* ReLULayer::forward(core::Graph& graph, core::Tensor* input) { return graph.relu(input); }

core::Tensor* LeakyReLULayer::forward(core::Graph& graph, core::Tensor* input) {
  return graph.leaky_relu(input, alpha);
}

}  // namespace talvex::layers
