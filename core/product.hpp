#pragma once

#include <exception>

#include <omp.h>

#include "core/tensor.hpp"

namespace talvex::core {

// Products below this many floating-point operations run on one thread: sharing
// them costs more in hand-over than it saves.
constexpr double kParallelProductFlops = 8.0e6;

// Number of threads for an m × k by k × n product.
int product_threads(Eigen::Index m, Eigen::Index n, Eigen::Index k);

// dst = lhs · rhs, or dst += lhs · rhs when `accumulate`; lhs: m × k, rhs: k × n, dst: m × n.
// Large products are split into row (or column) blocks of dst, one per thread; each
// block is an ordinary Eigen product, so only the summation order can differ.
template <class Lhs, class Rhs>
void product_into(const Lhs& lhs, const Rhs& rhs, Matrix& dst, bool accumulate) {
  const Eigen::Index m = lhs.rows(), n = rhs.cols(), k = lhs.cols();
  const int threads = product_threads(m, n, k);
  if (threads <= 1) {
    if (accumulate) dst.noalias() += lhs * rhs;
    else dst.noalias() = lhs * rhs;
    return;
  }
  const bool split_rows = m >= n;
  std::exception_ptr failure;
#pragma omp parallel num_threads(threads)
  {
    const Eigen::Index total = split_rows ? m : n;
    const int t = omp_get_thread_num(), nt = omp_get_num_threads();
    const Eigen::Index begin = total * t / nt, count = total * (t + 1) / nt - begin;
    try {
      if (split_rows) {
        auto block = dst.middleRows(begin, count);
        if (accumulate) block.noalias() += lhs.middleRows(begin, count) * rhs;
        else block.noalias() = lhs.middleRows(begin, count) * rhs;
      } else {
        auto block = dst.middleCols(begin, count);
        if (accumulate) block.noalias() += lhs * rhs.middleCols(begin, count);
        else block.noalias() = lhs * rhs.middleCols(begin, count);
      }
    } catch (...) {
#pragma omp critical(talvex_product_failure)
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace talvex::core
