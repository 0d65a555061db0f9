#pragma once

#include <cstdint>

#include "core/tensor.hpp"

namespace talvex::core {

// The closed set of differentiable operations.
enum class OpKind : std::int32_t {
  MatMul = 0,
  AddRowBroadcast = 1,
  ReLU = 2,
  LeakyReLU = 3,
  AddRowReLU = 4,       // ReLU of AddRowBroadcast, applied by the product before it
  AddRowLeakyReLU = 5,  // LeakyReLU (slope not negative) of AddRowBroadcast, likewise
};

// One tape record; it owns none of the tensors it points to.
struct Op {
  OpKind kind;
  Tensor* a;
  Tensor* b;    // null for ReLU and LeakyReLU
  Tensor* out;
  float alpha;  // LeakyReLU slope, 0 otherwise
  // Set on an AddRowReLU or AddRowLeakyReLU record whose activation gradient the product
  // after it wrote straight into the sum's gradient (fold_activation_backward): its own
  // backward then only adds the bias sums.
  bool activation_folded = false;

  // Adds this record's contribution to the gradients of the inputs that require them.
  void backward() const;
};

// The forward rules that are not products (those are product_into), shared over the pool.
// out(i, j) = row(0, j) + a(i, j); a, out: m × n, row: ≥ 1 × n.
void add_row_forward(const ConstMatrixRef& a, const Matrix& row, Matrix& out);
// out = a < 0 ? 0 : a, element-wise; a, out: same shape.
void relu_forward(const ConstMatrixRef& a, Matrix& out);
// out = a > 0 ? a : a · alpha, element-wise; a, out: same shape.
void leaky_relu_forward(const ConstMatrixRef& a, float alpha, Matrix& out);

// Whether `matmul`'s gradient for its left input can go through `activation`, the record
// just before it on the tape, in the same product: `activation` is an AddRowReLU or
// AddRowLeakyReLU whose output is that input, which has no contribution yet (so the product
// gives its only one: no record before `activation` reads its output) nor stands as the
// right input too, and whose sum needs its first contribution; and the output is long enough
// for its pass to be shared over the pool.
bool folds_activation(const Op& matmul, const Op& activation);

// matmul's backward with activation's gradient folded into the product that gives its left
// input's: the sum's gradient is written directly, with the bits of the two records one
// after the other, and the activation's output gradient is never formed.
void fold_activation_backward(const Op& matmul, Op& activation);

}  // namespace talvex::core
