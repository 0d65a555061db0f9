#pragma once

#include "core/tensor.hpp"

namespace talvex::core {

// Scores a batch prediction against its target and seeds the prediction's gradient.
class Loss {
 public:
  virtual ~Loss() = default;

  // Batch loss divided by the row count B of `prediction` (B × K, as is `target`).
  // When prediction->requires_grad, prediction->grad is overwritten with d(loss)/d(prediction).
  // Throws std::invalid_argument when the two shapes differ.
  virtual float compute(Tensor* prediction, Tensor* target) = 0;
};

// Sum of squared errors per sample, averaged over the B rows; gradient ((P - T) × 2) / B.
class MSELoss : public Loss {
 public:
  float compute(Tensor* prediction, Tensor* target) override;
};

// Row-wise softmax of the logits, cross-entropy against target distributions, averaged
// over the rows; gradient (softmax(P) - T) / B. The prediction's gradient is the workspace.
class SoftmaxCrossEntropyLoss : public Loss {
 public:
  float compute(Tensor* prediction, Tensor* target) override;
};

}  // namespace talvex::core
