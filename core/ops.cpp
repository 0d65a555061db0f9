// The four differentiable operations. Each forward rule sits beside its backward
// rule; Op::backward at the end dispatches on the record's kind.
#include <cassert>
#include <stdexcept>

#include "core/graph.hpp"
#include "core/product.hpp"

namespace talvex::core {

namespace {

[[noreturn]] void throw_shape_mismatch(const char* op, const Matrix& a, const Matrix& b) {
  throw std::invalid_argument(std::string(op) + " got incompatible shapes " + shape_text(a) +
                              " and " + shape_text(b));
}

// ---- MatMul: out = a · b; a: m × k, b: k × n, out: m × n -------------------------

void matmul_backward(const Op& op) {
  const Matrix& g = op.out->grad;                                          // m × n
  if (op.a->requires_grad) product_into(g, op.b->value.transpose(), op.a->grad, true);  // m × k
  if (op.b->requires_grad) product_into(op.a->value.transpose(), g, op.b->grad, true);  // k × n
}

// ---- AddRowBroadcast: out(i, j) = row(0, j) + a(i, j) -----------------------------

void add_row_forward(const Matrix& a, const Matrix& row, Matrix& out) {
  const Eigen::Index rows = a.rows(), cols = a.cols();
  const float* r = row.data();
  for (Eigen::Index i = 0; i < rows; ++i) {
    const float* x = a.data() + i * cols;
    float* y = out.data() + i * cols;
    for (Eigen::Index j = 0; j < cols; ++j) y[j] = r[j] + x[j];
  }
}

void add_row_backward(const Op& op) {
  const Matrix& g = op.out->grad;  // m × n
  if (op.a->requires_grad) op.a->grad.array() += g.array();
  if (op.b->requires_grad) op.b->grad.row(0) += g.colwise().sum();
}

// ---- ReLU: out = x < 0 ? 0 : x -----------------------------------------------------

void relu_forward(const Matrix& a, Matrix& out) {
  const float* x = a.data();
  float* y = out.data();
  const Eigen::Index size = a.size();
  for (Eigen::Index i = 0; i < size; ++i) y[i] = x[i] < 0.0f ? 0.0f : x[i];
}

void relu_backward(const Op& op) {
  if (!op.a->requires_grad) return;
  const float* x = op.a->value.data();
  const float* g = op.out->grad.data();
  float* dx = op.a->grad.data();
  const Eigen::Index size = op.a->grad.size();
  for (Eigen::Index i = 0; i < size; ++i) dx[i] = dx[i] + (x[i] > 0.0f ? g[i] : 0.0f);
}

// ---- LeakyReLU: out = x > 0 ? x : x * alpha -----------------------------------------

void leaky_relu_forward(const Matrix& a, float alpha, Matrix& out) {
  const float* x = a.data();
  float* y = out.data();
  const Eigen::Index size = a.size();
  for (Eigen::Index i = 0; i < size; ++i) y[i] = x[i] > 0.0f ? x[i] : x[i] * alpha;
}

void leaky_relu_backward(const Op& op) {
  if (!op.a->requires_grad) return;
  const float* x = op.a->value.data();
  const float* g = op.out->grad.data();
  float* dx = op.a->grad.data();
  const float alpha = op.alpha;
  const Eigen::Index size = op.a->grad.size();
  for (Eigen::Index i = 0; i < size; ++i) dx[i] = dx[i] + (x[i] > 0.0f ? g[i] : alpha * g[i]);
}

}  // namespace

Tensor* Graph::matmul(Tensor* a, Tensor* b) {
  if (a->value.cols() != b->value.rows()) throw_shape_mismatch("matmul", a->value, b->value);
  const bool flag = grad_enabled_ && (a->requires_grad || b->requires_grad);
  Tensor* out = make_tensor(static_cast<int>(a->value.rows()), static_cast<int>(b->value.cols()), flag);
  product_into(a->value, b->value, out->value, false);
  if (flag) record(OpKind::MatMul, a, b, out, 0.0f);
  return out;
}

Tensor* Graph::add_row_broadcast(Tensor* a, Tensor* row) {
  if (row->value.rows() < 1 || row->value.cols() != a->value.cols()) {
    throw_shape_mismatch("add_row_broadcast", a->value, row->value);
  }
  const bool flag = grad_enabled_ && (a->requires_grad || row->requires_grad);
  Tensor* out = make_tensor(static_cast<int>(a->value.rows()), static_cast<int>(row->value.cols()), flag);
  add_row_forward(a->value, row->value, out->value);
  if (flag) record(OpKind::AddRowBroadcast, a, row, out, 0.0f);
  return out;
}

Tensor* Graph::relu(Tensor* a) {
  const bool flag = grad_enabled_ && a->requires_grad;
  Tensor* out = make_tensor(static_cast<int>(a->value.rows()), static_cast<int>(a->value.cols()), flag);
  relu_forward(a->value, out->value);
  if (flag) record(OpKind::ReLU, a, nullptr, out, 0.0f);
  return out;
}

Tensor* Graph::leaky_relu(Tensor* a, float alpha) {
  const bool flag = grad_enabled_ && a->requires_grad;
  Tensor* out = make_tensor(static_cast<int>(a->value.rows()), static_cast<int>(a->value.cols()), flag);
  leaky_relu_forward(a->value, alpha, out->value);
  if (flag) record(OpKind::LeakyReLU, a, nullptr, out, alpha);
  return out;
}

void Op::backward() const {
  assert(out != nullptr && a != nullptr);
  switch (kind) {
    case OpKind::MatMul: matmul_backward(*this); return;
    case OpKind::AddRowBroadcast: add_row_backward(*this); return;
    case OpKind::ReLU: relu_backward(*this); return;
    case OpKind::LeakyReLU: leaky_relu_backward(*this); return;
  }
  assert(false && "unknown OpKind");
}

}  // namespace talvex::core
