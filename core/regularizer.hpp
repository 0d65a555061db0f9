#pragma once

#include "core/tensor.hpp"

namespace talvex::core {

// A penalty on the parameters: returns its value and adds its gradient.
class Regularizer {
 public:
  virtual ~Regularizer() = default;

  // Penalty over the listed tensors that require gradients; adds d(penalty)/d(value) to their grad.
  virtual float apply(const ParameterList& params) = 0;
};

// (l2 / 2) · Σ x² per tensor; gradient l2 · x.
class L2Regularizer : public Regularizer {
 public:
  explicit L2Regularizer(float l2) : l2(l2) {}
  float apply(const ParameterList& params) override;

  const float l2;
};

}  // namespace talvex::core
