#pragma once

#include "core/layer.hpp"

namespace talvex::layers {

// Common ground of the parameter-free element-wise layers.
class ActivationLayer : public core::Layer {
 public:
  // Always empty.
  core::ParameterList parameters() override { return {}; }
  // Same width as the input.
  int output_width(int input_width, core::WidthCheck&) const override { return input_width; }
};

// y = x < 0 ? 0 : x, element-wise.
class ReLULayer : public ActivationLayer {
 public:
  core::Tensor* forward(core::Graph& graph, core::Tensor* input) override;
  core::Activation fusable_activation() const override { return {core::Activation::Kind::relu, 0.0f}; }
};

// y = x > 0 ? x : alpha · x, element-wise.
class LeakyReLULayer : public ActivationLayer {
 public:
  explicit LeakyReLULayer(float alpha) : alpha(alpha) {}
  core::Tensor* forward(core::Graph& graph, core::Tensor* input) override;
  // Fusable unless the slope is negative.
  core::Activation fusable_activation() const override;

  const float alpha;
};

}  // namespace talvex::layers
