#pragma once

#include "core/graph.hpp"
#include "core/tensor.hpp"

namespace talvex::core {

// Output width of a layer that cannot tell it in advance.
constexpr int kUnknownWidth = -1;

// Running state of a width check through a network: numbers the dense layers met so far.
struct WidthCheck {
  int dense_layers_seen = 0;
  int last_dense_layer = 0;  // number of the dense layer that last set the width; 0 when none has
};

// An element-wise activation that the layer before it may apply in its own output pass.
struct Activation {
  enum class Kind { none, relu, leaky_relu };
  Kind kind = Kind::none;
  float alpha = 0.0f;  // the LeakyReLU slope
};

// A building block of a network: turns an input tensor into an output tensor on a graph.
class Layer {
 public:
  virtual ~Layer() = default;

  // Builds this layer's forward pass on `graph`; records what backward needs when gradients are on.
  virtual Tensor* forward(Graph& graph, Tensor* input) = 0;

  // This layer's trainable tensors, in a fixed order.
  virtual ParameterList parameters() = 0;

  // Width of the output for an input `input_width` columns wide (kUnknownWidth when that is
  // unknown); throws std::invalid_argument naming the layer when the input cannot fit.
  // A layer that does not say cannot tell, and is not checked.
  virtual int output_width(int /*input_width*/, WidthCheck& /*check*/) const { return kUnknownWidth; }

  // Whether this layer is a container of other layers (walks descend into it).
  virtual bool is_container() const { return false; }

  // Makes what this layer keeps for predict (a dense layer's packed weights) ready for the
  // current parameters, so that the threads of a call find it made; nothing for most layers.
  virtual void keep_for_predict() {}
  // Drops what keep_for_predict keeps (it is made again when next needed).
  virtual void drop_kept() {}

  // The activation this layer is, when the layer before it may apply it instead (none
  // otherwise).
  virtual Activation fusable_activation() const { return {}; }

  // forward followed by `activation`, with the same values and gradients; a layer that can
  // applies it in its own pass.
  virtual Tensor* forward_activated(Graph& graph, Tensor* input, Activation activation) {
    Tensor* out = forward(graph, input);
    switch (activation.kind) {
      case Activation::Kind::relu: return graph.relu(out);
      case Activation::Kind::leaky_relu: return graph.leaky_relu(out, activation.alpha);
      case Activation::Kind::none: break;
    }
    return out;
  }
};

}  // namespace talvex::core
