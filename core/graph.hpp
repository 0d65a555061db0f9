#pragma once

#include <deque>
#include <vector>

#include "core/ops.hpp"
#include "core/product.hpp"
#include "core/tensor.hpp"

namespace talvex::core {

// The working area of one fit or predict call: an arena of tensors with stable
// addresses, the tape of recorded operations and the gradient switch.
class Graph {
 public:
  // Records the tape has room for from the start (about 40 bytes each), so that recording a
  // batch never moves the tape: two records a layer, for networks of thousands of layers.
  static constexpr int kTapeReserve = 10000;

  // Empty arena, cursor 0, tape with room for kTapeReserve records.
  explicit Graph(bool grad_enabled);
  Graph(const Graph&) = delete;
  Graph& operator=(const Graph&) = delete;

  // Hands out the next arena slot shaped rows x cols; value contents unspecified,
  // gradient all zero when the effective flag (grad_enabled && requires_grad) is set.
  Tensor* make_tensor(int rows, int cols, bool requires_grad);

  // A tensor whose value is `rows` itself, read where they are rather than copied; for a
  // graph without gradients, until the next reset. Contiguous rows only; others are copied.
  Tensor* borrow(const ConstMatrixRef& rows);

  // The value of `t`: its own, or the rows it borrows. Operations read values through this.
  ConstMatrixRef value_of(const Tensor* t) const;

  // Empties the tape (keeping its room), rewinds the cursor and ends any borrowing; the
  // arena stays for reuse.
  void reset();

  // Which gradients backward leaves right: every tensor's, or only the leaves' (the tensors no
  // record produced: parameters and inputs), so that an activation's gradient may be folded
  // into the product that feeds it (fold_activation_backward) and never formed.
  enum class Gradients { all, leaves };

  // Replays the tape from the last record to the first.
  void backward(Gradients wanted = Gradients::all);

  // out = a · b; a: m × k, b: k × n, out: m × n. `kept_b`, when given, holds b's value
  // packed (a layer's kept weights), for a graph without gradients.
  Tensor* matmul(Tensor* a, Tensor* b, const KeptPanels* kept_b = nullptr);
  // out(i, j) = row(0, j) + a(i, j); a: m × n, row: ≥1 × n.
  Tensor* add_row_broadcast(Tensor* a, Tensor* row);
  // out = x < 0 ? 0 : x, element-wise (NaN and -0.0 pass through).
  Tensor* relu(Tensor* a);
  // relu(add_row_broadcast(matmul(x, w), row)) with the same bits, recorded as MatMul then
  // AddRowReLU: the product takes the bias and the activation as it stores each element,
  // and its own value is never formed. `kept_w` as matmul's kept_b.
  Tensor* matmul_add_row_relu(Tensor* x, Tensor* w, Tensor* row, const KeptPanels* kept_w = nullptr);
  // leaky_relu(add_row_broadcast(matmul(x, w), row), alpha) in the same way (AddRowLeakyReLU);
  // alpha must not be negative (the backward pass tells the sign of the sum from the output).
  Tensor* matmul_add_row_leaky_relu(Tensor* x, Tensor* w, Tensor* row, float alpha,
                                    const KeptPanels* kept_w = nullptr);
  // out = x > 0 ? x : x * alpha, element-wise.
  Tensor* leaky_relu(Tensor* a, float alpha);

  bool grad_enabled() const { return grad_enabled_; }
  int cursor() const { return cursor_; }
  int arena_size() const { return static_cast<int>(arena_.size()); }
  const std::vector<Op>& tape() const { return tape_; }
  // The tensor in arena slot `index` (< arena_size()), for inspection.
  const Tensor& slot(int index) const { return arena_[static_cast<std::size_t>(index)]; }

 private:
  void record(OpKind kind, Tensor* a, Tensor* b, Tensor* out, float alpha);
  // The output of the product of x (a's value) and y (b's), whose shapes it checks.
  Tensor* product_output(const ConstMatrixRef& x, Tensor* a, const ConstMatrixRef& y, Tensor* b);
  // The output of a row operation on x (a's value) and row, whose shapes it checks.
  Tensor* row_op_output(const ConstMatrixRef& x, Tensor* a, Tensor* row);
  // The product, bias add and activation of matmul_add_row_relu and matmul_add_row_leaky_relu.
  Tensor* matmul_add_row_activation(Tensor* x, Tensor* w, Tensor* row, bool leaky, float alpha,
                                    const KeptPanels* kept_w);

  // The tensor that borrows rows (null when none does), and those rows.
  const Tensor* borrower_ = nullptr;
  const float* borrowed_data_ = nullptr;
  Eigen::Index borrowed_rows_ = 0, borrowed_cols_ = 0;

  std::deque<Tensor> arena_;
  int cursor_ = 0;
  std::vector<Op> tape_;
  bool grad_enabled_;
};

}  // namespace talvex::core
