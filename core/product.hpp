#pragma once

#include "core/tensor.hpp"

namespace talvex::core {

// How a product is cut into pieces that the worker pool shares: along the rows or the
// columns of its result, at boundaries that depend on the shape alone, never on the
// number of threads, so a product gives the same bits however many threads run it.
struct ProductCut {
  bool by_rows;  // pieces are row blocks of the result (else column blocks)
  int pieces;    // 1: the product is not cut
  int step;      // rows (or columns) in every piece but the last
};

// The cut of an m × k by k × n product.
ProductCut product_cut(Eigen::Index m, Eigen::Index n, Eigen::Index k);

// dst = op(a) · op(b), or dst += op(a) · op(b) when `accumulate`, where op transposes when
// the flag says so; op(a): m × k, op(b): k × n, dst: m × n (already that shape).
void product_into(const Matrix& a, bool transpose_a, const Matrix& b, bool transpose_b, Matrix& dst,
                  bool accumulate);

}  // namespace talvex::core
