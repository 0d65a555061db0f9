#pragma once

#include <Eigen/Core>
#include <atomic>
#include <cstdint>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace talvex::core {

// Dense row-major float32 matrix; element (r, c) lives at index r * cols + c.
using Matrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Read-only view of a row-major float32 matrix with unit inner stride and any row stride.
using ConstMatrixRef = Eigen::Ref<const Matrix>;

// How many times a value has been changed in place: copies derived from it (a layer's packed
// weights) remember the count they read before they were made and are stale once it moves
// on. Every writer moves it once its writes are done, so that a copy made while they went on
// is stale too. Copying a tensor copies the count.
class ChangeCount {
 public:
  ChangeCount() = default;
  ChangeCount(const ChangeCount& other) : count_(other.get()) {}
  ChangeCount& operator=(const ChangeCount& other) {
    count_.store(other.get(), std::memory_order_release);
    return *this;
  }
  // Marks the value as changed; after it is written.
  void bump() { count_.fetch_add(1, std::memory_order_acq_rel); }
  std::uint64_t get() const { return count_.load(std::memory_order_acquire); }

 private:
  std::atomic<std::uint64_t> count_{0};
};

// One node of the computation: a value, its gradient and whether gradients flow through it.
struct Tensor {
  // Takes `value` over (leaving it empty); the gradient is all zero when `requires_grad`.
  Tensor(Matrix&& value, bool requires_grad);

  Matrix value;
  Matrix grad;  // same shape as value while requires_grad is set; unread otherwise
  bool requires_grad;
  // The gradient holds no contribution yet and reads as all zero, whatever its storage
  // holds: the first contribution writes it (0 + v, the bits of adding v to a cleared
  // gradient), so clearing costs no pass over the storage.
  bool grad_unset = false;
  // Bumped by every writer of `value` after construction (optimizer steps, set_weights), once
  // it has written.
  ChangeCount changes;
};

// True when t's gradient holds no contribution yet; the caller then writes the first
// contribution instead of adding it, and the gradient counts as set from then on.
bool take_first_contribution(Tensor& t);

// Makes t's gradient storage hold what it reads as: zeros when it holds no contribution yet.
void settle_gradient(Tensor& t);

// Ordered, non-owning pointers to parameter tensors living inside layers.
using ParameterList = std::vector<Tensor*>;

// "rows x cols", for error messages.
std::string shape_text(const Eigen::Ref<const Matrix>& m);

// Throws std::invalid_argument for a negative count and CountOverflow (a std::bad_alloc
// naming the element count and the limit) when rows * cols does not fit a signed 32-bit
// count; `what` names the caller and the matrix ("predict: the result").
void check_shape(int rows, int cols, const char* what);

// Resizes `m` to rows x cols after check_shape; storage is kept when the element count is unchanged.
void resize_checked(Matrix& m, int rows, int cols, const char* what);

// A std::bad_alloc (MemoryError in Python) that names what could not be allocated and its
// size.
class NoRoom : public std::bad_alloc {
 public:
  explicit NoRoom(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// A NoRoom that says which count does not fit.
class CountOverflow : public NoRoom {
 public:
  using NoRoom::NoRoom;
};

// "137.3 MiB": a size in bytes for a message, in MiB with one decimal.
std::string mebibytes_text(double bytes);

// Throws CountOverflow when `m` has more rows or columns than a signed 32-bit count holds;
// `what` names the operation and the matrix ("predict: X").
void check_counts(const ConstMatrixRef& m, const char* what);

}  // namespace talvex::core
