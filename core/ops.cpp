// The differentiable operations. Each forward rule sits beside its backward rule (Graph's
// methods in graph.cpp call the forward rules and record); Op::backward at the end
// dispatches on the record's kind.
#include <cassert>
#include <cstdint>
#include <stdexcept>

#include "core/ops.hpp"
#include "core/kernels/elementwise.hpp"
#include "core/parallel.hpp"
#include "core/product.hpp"

namespace talvex::core {

namespace {

// ---- MatMul: out = a · b; a: m × k, b: k × n, out: m × n -------------------------

// A gradient's first contribution of a call writes it (a product chain from +0 gives the
// bits of one added to a cleared gradient); later ones add. g = op.out->grad: m × n.

// b's contribution, shared with the folded backward: op.b->grad (k × n) gets aᵀ · g.
void matmul_right_backward(const Op& op) {
  if (op.b->requires_grad) {
    product_into(op.a->value, true, op.out->grad, false, op.b->grad, !take_first_contribution(*op.b));
  }
}

// a's contribution, op.a->grad (m × k) gets g · bᵀ, then b's.
void matmul_backward(const Op& op) {
  if (op.a->requires_grad) {
    product_into(op.out->grad, false, op.b->value, true, op.a->grad, !take_first_contribution(*op.a));  // m × k
  }
  matmul_right_backward(op);
}

// Activation gradients of fewer elements stay a pass of their own rather than folded into the
// product after them: folded, such a pass only moved to the calling thread's product (mnist's
// 128-wide layer on 4 threads: 17 µs there against 5 + 9 apart; on 8 Zen 5 threads, with
// passes from 2^13 elements shared, mnist's epoch 3% slower folded).
constexpr Eigen::Index kFoldedElements = Eigen::Index{1} << 15;

}  // namespace

bool folds_activation(const Op& matmul, const Op& activation) {
  const bool activates = activation.kind == OpKind::AddRowReLU || activation.kind == OpKind::AddRowLeakyReLU;
  if (matmul.kind != OpKind::MatMul || !activates || activation.out != matmul.a || matmul.b == matmul.a) return false;
  const Tensor& output = *matmul.a;
  const Tensor& sum = *activation.a;
  return output.value.size() >= kFoldedElements && output.requires_grad && output.grad_unset &&
         sum.requires_grad && sum.grad_unset;
}

void fold_activation_backward(const Op& matmul, Op& activation) {
  assert(folds_activation(matmul, activation));
  settle_gradient(*matmul.out);  // as Op::backward: an output no later operation fed reads as zero
  const Matrix& g = matmul.out->grad;  // m × n
  Tensor& sum = *activation.a;
  take_first_contribution(sum);
  // The sum's gradient has the output's shape and row stride: the mask lies at a fixed
  // distance from each element of the product.
  kernels::Epilogue through_activation;
  through_activation.masks = true;
  through_activation.leaky = activation.kind == OpKind::AddRowLeakyReLU;
  through_activation.alpha = activation.alpha;
  through_activation.mask_offset = reinterpret_cast<std::intptr_t>(activation.out->value.data()) -
                                   reinterpret_cast<std::intptr_t>(sum.grad.data());
  product_into(g, false, matmul.b->value, true, sum.grad, false, through_activation);  // m × k
  activation.activation_folded = true;
  matmul_right_backward(matmul);
}

// ---- AddRowBroadcast: out(i, j) = row(0, j) + a(i, j) -----------------------------

void add_row_forward(const ConstMatrixRef& a, const Matrix& row, Matrix& out) {
  const Eigen::Index cols = a.cols();
  for_row_ranges(a.rows(), cols, [&](Eigen::Index begin, Eigen::Index end) {
    kernels::add_row(a.data() + begin * cols, row.data(), out.data() + begin * cols, end - begin, cols);
  });
}

namespace {

// t's gradient += g (size elements); the first contribution writes 0 + g.
void add_to_gradient(Tensor& t, const float* g, Eigen::Index size) {
  float* dx = t.grad.data();
  const bool accumulate = !take_first_contribution(t);
  for_ranges(size, [&](Eigen::Index begin, Eigen::Index end) {
    kernels::add_into(g + begin, dx + begin, end - begin, accumulate);
  });
}

// row's gradient (1 × cols) += the column sums of g (rows × cols). Each column's sum takes
// the rows one after another, then joins the bias gradient; the columns are shared out in
// bands.
void add_column_sums_to_gradient(Tensor& row, const float* g, Eigen::Index rows, Eigen::Index cols) {
  float* bias = row.grad.data();
  const bool accumulate = !take_first_contribution(row);
  for_row_ranges(cols, rows, [&](Eigen::Index begin, Eigen::Index end) {
    kernels::add_column_sums(g + begin, rows, end - begin, cols, bias + begin, accumulate);
  });
}

void add_row_backward(const Op& op) {
  const Matrix& g = op.out->grad;  // m × n
  if (op.a->requires_grad) add_to_gradient(*op.a, g.data(), g.size());
  if (op.b->requires_grad) add_column_sums_to_gradient(*op.b, g.data(), g.rows(), g.cols());
}

// ---- AddRowReLU, AddRowLeakyReLU: out = act(row(0, j) + a(i, j)) ------------------
// The forward rule is the product's own store: Graph::matmul_add_row_activation (graph.cpp)
// hands the bias and the activation to the product's tiles.

// The activation's output is positive exactly where the sum was (the slope is not
// negative), so the output stands in for the sum, which is never stored. The sum's gradient
// dz = 0 + (masked g) is never -0, so where it is the first contribution to a's gradient it
// is written there directly (0 + dz = dz) and the bias sums read it back; otherwise it
// overwrites the output's gradient, which nothing reads after this record, and joins a's.
void add_row_activation_backward(const Op& op) {
  Tensor& a = *op.a;
  Tensor& row = *op.b;
  if (op.activation_folded) {  // the product after it wrote dz into a's gradient
    if (row.requires_grad) add_column_sums_to_gradient(row, a.grad.data(), a.grad.rows(), a.grad.cols());
    return;
  }
  const bool leaky = op.kind == OpKind::AddRowLeakyReLU;
  const float* y = op.out->value.data();
  float* g = op.out->grad.data();
  const Eigen::Index size = op.out->grad.size();
  const bool write_into_a = a.requires_grad && take_first_contribution(a);
  float* dz = write_into_a ? a.grad.data() : g;
  for_ranges(size, [&](Eigen::Index begin, Eigen::Index end) {
    kernels::activation_backward(y + begin, g + begin, leaky, op.alpha, dz + begin, end - begin);
  });
  if (a.requires_grad && !write_into_a) add_to_gradient(a, dz, size);  // adds: a's first contribution is taken
  if (row.requires_grad) add_column_sums_to_gradient(row, dz, op.out->grad.rows(), op.out->grad.cols());
}

}  // namespace

// ---- ReLU: out = x < 0 ? 0 : x -----------------------------------------------------

void relu_forward(const ConstMatrixRef& a, Matrix& out) {
  for_ranges(a.size(), [&](Eigen::Index begin, Eigen::Index end) {
    kernels::relu(a.data() + begin, out.data() + begin, end - begin);
  });
}

namespace {

void relu_backward(const Op& op) {
  if (!op.a->requires_grad) return;
  const float *x = op.a->value.data(), *g = op.out->grad.data();
  float* dx = op.a->grad.data();
  const bool accumulate = !take_first_contribution(*op.a);
  for_ranges(op.a->grad.size(), [&](Eigen::Index begin, Eigen::Index end) {
    kernels::relu_backward(x + begin, g + begin, dx + begin, end - begin, accumulate);
  });
}

}  // namespace

// ---- LeakyReLU: out = x > 0 ? x : x * alpha -----------------------------------------

void leaky_relu_forward(const ConstMatrixRef& a, float alpha, Matrix& out) {
  for_ranges(a.size(), [&](Eigen::Index begin, Eigen::Index end) {
    kernels::leaky_relu(a.data() + begin, alpha, out.data() + begin, end - begin);
  });
}

namespace {

void leaky_relu_backward(const Op& op) {
  if (!op.a->requires_grad) return;
  const float *x = op.a->value.data(), *g = op.out->grad.data();
  float* dx = op.a->grad.data();
  const float alpha = op.alpha;
  const bool accumulate = !take_first_contribution(*op.a);
  for_ranges(op.a->grad.size(), [&](Eigen::Index begin, Eigen::Index end) {
    kernels::leaky_relu_backward(x + begin, g + begin, alpha, dx + begin, end - begin, accumulate);
  });
}

}  // namespace

void Op::backward() const {
  assert(out != nullptr && a != nullptr);
  if (!activation_folded) settle_gradient(*out);  // an output no later operation fed reads as zero
  switch (kind) {
    case OpKind::MatMul: matmul_backward(*this); return;
    case OpKind::AddRowBroadcast: add_row_backward(*this); return;
    case OpKind::ReLU: relu_backward(*this); return;
    case OpKind::LeakyReLU: leaky_relu_backward(*this); return;
    case OpKind::AddRowReLU:
    case OpKind::AddRowLeakyReLU: add_row_activation_backward(*this); return;
  }
  assert(false && "unknown OpKind");
}

}  // namespace talvex::core
