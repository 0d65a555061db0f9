#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "core/kernels/gemm.hpp"
#include "core/layer.hpp"
#include "core/use_gate.hpp"

namespace talvex::layers {

// Fully connected layer: y = x·W + b; x: rows × in, W: in × out, b: 1 × out.
class DenseLayer : public core::Layer {
 public:
  // Zero bias and Glorot-uniform weights drawn from the shared engine, one draw per
  // weight in row-major order; negative sizes throw std::invalid_argument.
  DenseLayer(int in_features, int out_features);
  // Takes the given weights (in × out) and bias (1 × out) as they are, drawing nothing;
  // throws std::invalid_argument for a bias of another shape or a size beyond 32-bit counts.
  DenseLayer(core::Matrix weights, core::Matrix bias);

  core::Tensor* forward(core::Graph& graph, core::Tensor* input) override;
  // act(x·W + b), the bias add and the activation applied as the product stores its result.
  core::Tensor* forward_activated(core::Graph& graph, core::Tensor* input, core::Activation activation) override;
  // [&weights, &bias].
  core::ParameterList parameters() override;
  int output_width(int input_width, core::WidthCheck& check) const override;

  // Copy of W, in × out.
  core::Matrix get_weights() const { return weights.value; }
  // Copy of b, 1 × out.
  core::Matrix get_bias() const { return bias.value; }
  // Copies w (in × out) into W; throws std::invalid_argument for another shape, unchanged.
  void set_weights(const core::ConstMatrixRef& w);
  // Copies b (1 × out) into the bias; throws std::invalid_argument for another shape, unchanged.
  void set_bias(const core::ConstMatrixRef& b);

  int in_features() const { return static_cast<int>(weights.value.rows()); }
  int out_features() const { return static_cast<int>(weights.value.cols()); }

  // Used by every fit that trains this layer, for the fit's whole run. A read that must see
  // the weights and bias whole runs as a change of it: refused while a fit trains the layer,
  // and a fit that starts meanwhile waits for the read.
  core::UseGate& training_gate() const { return training_gate_; }

  // W packed into the active kernel's panels (in × ceil(out / panel width) · panel width
  // floats, fewer than twice W's), as products without gradients read it: packed on first use
  // after each change of W and kept, one copy shared by every thread and call, until W
  // changes again. Only for a layer that keeps_packed(). MemoryError (core::NoRoom) naming the
  // layer's shape and the copy's size when there is no room for it.
  struct PackedWeights {
    std::uint64_t changes;  // weights.changes when packed
    core::kernels::Capability capability;
    core::kernels::PackedBuffer panels;
  };
  std::shared_ptr<const PackedWeights> packed_weights();
  // Whether the layer keeps W packed for predict: not when it is empty, nor when its products
  // read W where it is (out at most one panel wide), where a copy would only take memory.
  bool keeps_packed() const;
  // Packs W now unless the layer keeps nothing or the kept copy is current.
  void keep_for_predict() override;
  // Frees the kept copy.
  void drop_kept() override;

  core::Tensor weights;
  core::Tensor bias;

 private:
  mutable core::UseGate training_gate_;

  // forward_activated, reading the kept packed weights when the graph takes no gradients.
  core::Tensor* forward_product(core::Graph& graph, core::Tensor* input, core::Activation activation);

  std::mutex packed_mutex_;  // guards packed_
  std::shared_ptr<const PackedWeights> packed_;
};

}  // namespace talvex::layers
