#include "core/graph.hpp"

#include <algorithm>
#include <cassert>
#include <climits>
#include <cstdio>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>

#include "core/parallel.hpp"
#include "core/product.hpp"

namespace talvex::core {

Tensor::Tensor(Matrix&& v, bool requires) : value(std::move(v)), requires_grad(requires) {
  if (requires_grad) grad = Matrix::Zero(value.rows(), value.cols());
}

bool take_first_contribution(Tensor& t) {
  const bool first = t.grad_unset;
  t.grad_unset = false;
  return first;
}

void settle_gradient(Tensor& t) {
  if (!t.grad_unset) return;
  float* g = t.grad.data();
  for_ranges(t.grad.size(), [g](Eigen::Index begin, Eigen::Index end) { std::fill(g + begin, g + end, 0.0f); });
  t.grad_unset = false;
}

std::string shape_text(const ConstMatrixRef& m) {
  return std::to_string(m.rows()) + "x" + std::to_string(m.cols());
}

std::string mebibytes_text(double bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", bytes / (1024.0 * 1024.0));
  return text;
}

void check_shape(int rows, int cols, const char* what) {
  if (rows < 0 || cols < 0) {
    throw std::invalid_argument(std::string(what) + " cannot have a negative size, got " +
                                std::to_string(rows) + "x" + std::to_string(cols));
  }
  const auto elements = static_cast<std::int64_t>(rows) * cols;
  if (elements > INT_MAX) {
    throw CountOverflow(std::string(what) + " would hold " + std::to_string(elements) + " elements, more than the " +
                        std::to_string(INT_MAX) + " a signed 32-bit count holds");
  }
}

void resize_checked(Matrix& m, int rows, int cols, const char* what) {
  check_shape(rows, cols, what);
  if (m.rows() == rows && m.cols() == cols) return;
  // Release first: Eigen frees the old storage before allocating the new one, and a
  // failed allocation must leave an empty matrix rather than a dangling pointer.
  if (m.size() != static_cast<Eigen::Index>(rows) * cols) m.resize(0, 0);
  m.resize(rows, cols);
}

void check_counts(const ConstMatrixRef& m, const char* what) {
  constexpr Eigen::Index kMax = INT_MAX;
  const auto refuse = [&](Eigen::Index count, const char* unit) {
    throw CountOverflow(std::string(what) + " has " + std::to_string(count) + " " + unit + ", more than the " +
                        std::to_string(kMax) + " a signed 32-bit count holds");
  };
  if (m.rows() > kMax) refuse(m.rows(), "rows");
  if (m.cols() > kMax) refuse(m.cols(), "columns");
}

Graph::Graph(bool grad_enabled) : grad_enabled_(grad_enabled) { tape_.reserve(kTapeReserve); }

Tensor* Graph::make_tensor(int rows, int cols, bool requires_grad) {
  check_shape(rows, cols, "Tensor");
  const bool flag = grad_enabled_ && requires_grad;
  if (cursor_ < arena_size()) {
    Tensor& slot = arena_[cursor_];
    resize_checked(slot.value, rows, cols, "Tensor");
    if (flag) resize_checked(slot.grad, rows, cols, "Tensor");
    slot.requires_grad = flag;
    slot.grad_unset = flag;  // reads as zero; the first contribution writes it
  } else {
    arena_.emplace_back(Matrix(rows, cols), flag);
  }
  return &arena_[cursor_++];
}

Tensor* Graph::borrow(const ConstMatrixRef& rows) {
  assert(!grad_enabled_);
  check_counts(rows, "Tensor");
  check_shape(static_cast<int>(rows.rows()), static_cast<int>(rows.cols()), "Tensor");
  if (rows.rows() > 1 && rows.outerStride() != rows.cols()) {
    Tensor* copy = make_tensor(static_cast<int>(rows.rows()), static_cast<int>(rows.cols()), false);
    copy->value = rows;
    return copy;
  }
  Tensor* t = make_tensor(0, 0, false);
  borrower_ = t;
  borrowed_data_ = rows.data();
  borrowed_rows_ = rows.rows();
  borrowed_cols_ = rows.cols();
  return t;
}

ConstMatrixRef Graph::value_of(const Tensor* t) const {
  if (borrower_ == nullptr || t != borrower_) return t->value;
  return Eigen::Map<const Matrix>(borrowed_data_, borrowed_rows_, borrowed_cols_);
}

void Graph::reset() {
  tape_.clear();
  cursor_ = 0;
  borrower_ = nullptr;
}

void Graph::backward(Gradients wanted) {
  int done = 0;
  for (std::size_t i = tape_.size(); i-- > 0;) {
    if (++done % kOperationsPerStopPoint == 0) stop_point();
    Op& op = tape_[i];
    if (wanted == Gradients::leaves && i > 0 && folds_activation(op, tape_[i - 1])) {
      fold_activation_backward(op, tape_[i - 1]);
    } else {
      op.backward();
    }
  }
}

void Graph::record(OpKind kind, Tensor* a, Tensor* b, Tensor* out, float alpha) {
  assert(out->requires_grad);
  tape_.push_back(Op{kind, a, b, out, alpha});
}

namespace {

[[noreturn]] void throw_shape_mismatch(const char* op, const ConstMatrixRef& a, const ConstMatrixRef& b) {
  throw std::invalid_argument(std::string(op) + " got incompatible shapes " + shape_text(a) +
                              " and " + shape_text(b));
}

}  // namespace

Tensor* Graph::product_output(const ConstMatrixRef& x, Tensor* a, const ConstMatrixRef& y, Tensor* b) {
  if (x.cols() != y.rows()) throw_shape_mismatch("matmul", x, y);
  const bool flag = grad_enabled_ && (a->requires_grad || b->requires_grad);
  return make_tensor(static_cast<int>(x.rows()), static_cast<int>(y.cols()), flag);
}

Tensor* Graph::matmul(Tensor* a, Tensor* b, const KeptPanels* kept_b) {
  const ConstMatrixRef x = value_of(a), y = value_of(b);
  Tensor* out = product_output(x, a, y, b);
  product_into(x, false, y, false, out->value, false, kernels::Epilogue{}, kept_b);
  if (out->requires_grad) record(OpKind::MatMul, a, b, out, 0.0f);
  return out;
}

Tensor* Graph::row_op_output(const ConstMatrixRef& x, Tensor* a, Tensor* row) {
  if (row->value.rows() < 1 || row->value.cols() != x.cols()) throw_shape_mismatch("add_row_broadcast", x, row->value);
  const bool flag = grad_enabled_ && (a->requires_grad || row->requires_grad);
  return make_tensor(static_cast<int>(x.rows()), static_cast<int>(row->value.cols()), flag);
}

Tensor* Graph::add_row_broadcast(Tensor* a, Tensor* row) {
  const ConstMatrixRef x = value_of(a);
  Tensor* out = row_op_output(x, a, row);
  add_row_forward(x, row->value, out->value);
  if (out->requires_grad) record(OpKind::AddRowBroadcast, a, row, out, 0.0f);
  return out;
}

Tensor* Graph::matmul_add_row_relu(Tensor* x, Tensor* w, Tensor* row, const KeptPanels* kept_w) {
  return matmul_add_row_activation(x, w, row, false, 0.0f, kept_w);
}

Tensor* Graph::matmul_add_row_leaky_relu(Tensor* x, Tensor* w, Tensor* row, float alpha, const KeptPanels* kept_w) {
  assert(!(alpha < 0.0f));
  return matmul_add_row_activation(x, w, row, true, alpha, kept_w);
}

// The product's tensor carries the gradient between the two records; neither backward rule
// reads its value (add_row_activation_backward reads the output instead), so it is never formed.
Tensor* Graph::matmul_add_row_activation(Tensor* x, Tensor* w, Tensor* row, bool leaky, float alpha,
                                         const KeptPanels* kept_w) {
  const ConstMatrixRef xv = value_of(x), wv = value_of(w);
  Tensor* product = product_output(xv, x, wv, w);
  Tensor* out = row_op_output(product->value, product, row);
  product_into(xv, false, wv, false, out->value, false, kernels::Epilogue{row->value.data(), leaky, alpha}, kept_w);
  if (product->requires_grad) record(OpKind::MatMul, x, w, product, 0.0f);
  if (out->requires_grad) {
    record(leaky ? OpKind::AddRowLeakyReLU : OpKind::AddRowReLU, product, row, out, leaky ? alpha : 0.0f);
  }
  return out;
}

Tensor* Graph::relu(Tensor* a) {
  const ConstMatrixRef x = value_of(a);
  const bool flag = grad_enabled_ && a->requires_grad;
  Tensor* out = make_tensor(static_cast<int>(x.rows()), static_cast<int>(x.cols()), flag);
  relu_forward(x, out->value);
  if (flag) record(OpKind::ReLU, a, nullptr, out, 0.0f);
  return out;
}

Tensor* Graph::leaky_relu(Tensor* a, float alpha) {
  const ConstMatrixRef x = value_of(a);
  const bool flag = grad_enabled_ && a->requires_grad;
  Tensor* out = make_tensor(static_cast<int>(x.rows()), static_cast<int>(x.cols()), flag);
  leaky_relu_forward(x, alpha, out->value);
  if (flag) record(OpKind::LeakyReLU, a, nullptr, out, alpha);
  return out;
}

}  // namespace talvex::core
