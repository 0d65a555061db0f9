#pragma once

#include "core/parallel.hpp"
#include "core/tensor.hpp"

namespace talvex::core {

// Products below this many floating-point operations run on one thread: sharing
// them costs more in hand-over than it saves.
constexpr double kParallelProductFlops = 8.0e6;

// Number of pieces to cut an m × k by k × n product into (1: do not share it).
int product_tasks(Eigen::Index m, Eigen::Index n, Eigen::Index k);

// dst = lhs · rhs, or dst += lhs · rhs when `accumulate`; lhs: m × k, rhs: k × n, dst: m × n.
// Large products are cut into row (or column) blocks of dst shared over the worker pool;
// each block is an ordinary Eigen product, so only the summation order can differ.
template <class Lhs, class Rhs>
void product_into(const Lhs& lhs, const Rhs& rhs, Matrix& dst, bool accumulate) {
  const Eigen::Index m = lhs.rows(), n = rhs.cols(), k = lhs.cols();
  const int tasks = product_tasks(m, n, k);
  if (tasks <= 1) {
    if (accumulate) dst.noalias() += lhs * rhs;
    else dst.noalias() = lhs * rhs;
    return;
  }
  const bool split_rows = m >= n;
  const Eigen::Index total = split_rows ? m : n;
  auto piece = [&](int t) {
    const Eigen::Index begin = total * t / tasks, count = total * (t + 1) / tasks - begin;
    if (split_rows) {
      auto block = dst.middleRows(begin, count);
      if (accumulate) block.noalias() += lhs.middleRows(begin, count) * rhs;
      else block.noalias() = lhs.middleRows(begin, count) * rhs;
    } else {
      auto block = dst.middleCols(begin, count);
      if (accumulate) block.noalias() += lhs * rhs.middleCols(begin, count);
      else block.noalias() = lhs * rhs.middleCols(begin, count);
    }
  };
  parallel_tasks(tasks, piece);
}

}  // namespace talvex::core
