#include "core/product.hpp"

#include <algorithm>
#include <cassert>

#include <Eigen/Core>

#include "core/kernels/gemm.hpp"
#include "core/parallel.hpp"

namespace talvex::core {

namespace {

// A piece does at least this many floating-point operations: sharing less costs more in
// hand-over than it saves.
constexpr double kPieceFlops = 4.0e6;
// At most this many pieces: every piece packs the whole of the other operand again.
constexpr Eigen::Index kMaxPieces = 4;
// Piece boundaries fall on multiples of this many rows or columns (the kernels' tiles).
constexpr Eigen::Index kPieceAlign = 16;

template <class L, class R>
void eigen_product(const L& lhs, const R& rhs, Matrix& dst, bool accumulate) {
  if (accumulate) dst.noalias() += lhs * rhs;
  else dst.noalias() = lhs * rhs;
}

void eigen_product(const Matrix& a, bool transpose_a, const Matrix& b, bool transpose_b, Matrix& dst,
                   bool accumulate) {
  if (transpose_a && transpose_b) eigen_product(a.transpose(), b.transpose(), dst, accumulate);
  else if (transpose_a) eigen_product(a.transpose(), b, dst, accumulate);
  else if (transpose_b) eigen_product(a, b.transpose(), dst, accumulate);
  else eigen_product(a, b, dst, accumulate);
}

}  // namespace

ProductCut product_cut(Eigen::Index m, Eigen::Index n, Eigen::Index k) {
  const bool by_rows = m >= n;
  const Eigen::Index total = by_rows ? m : n;
  const double flops = 2.0 * static_cast<double>(m) * static_cast<double>(n) * static_cast<double>(k);
  const auto wanted = static_cast<Eigen::Index>(std::min<double>(flops / kPieceFlops, kMaxPieces));
  const Eigen::Index most = std::max<Eigen::Index>(1, std::min(wanted, total / (2 * kPieceAlign)));
  if (most <= 1) return {by_rows, 1, static_cast<int>(total)};
  const Eigen::Index step = ((total + most - 1) / most + kPieceAlign - 1) / kPieceAlign * kPieceAlign;
  return {by_rows, static_cast<int>((total + step - 1) / step), static_cast<int>(step)};
}

void product_into(const Matrix& a, bool transpose_a, const Matrix& b, bool transpose_b, Matrix& dst,
                  bool accumulate) {
  const Eigen::Index m = transpose_a ? a.cols() : a.rows(), k = transpose_a ? a.rows() : a.cols();
  const Eigen::Index n = transpose_b ? b.rows() : b.cols();
  assert((transpose_b ? b.cols() : b.rows()) == k && dst.rows() == m && dst.cols() == n);
  const int lda = static_cast<int>(a.cols()), ldb = static_cast<int>(b.cols()), ldc = static_cast<int>(n);
  const ProductCut cut = product_cut(m, n, k);
  if (cut.pieces <= 1 && !kernels::gemm_uses_openblas(static_cast<int>(m), static_cast<int>(n), static_cast<int>(k),
                                                      transpose_b)) {
    // Small products: Eigen straight on the matrices, without the strided views a piece needs.
    eigen_product(a, transpose_a, b, transpose_b, dst, accumulate);
    return;
  }
  // Piece t covers rows (or columns) [t * step, min((t + 1) * step, total)) of dst.
  auto piece = [&](int t) {
    const Eigen::Index begin = static_cast<Eigen::Index>(t) * cut.step;
    const Eigen::Index total = cut.by_rows ? m : n;
    const int count = static_cast<int>(std::min<Eigen::Index>(cut.step, total - begin));
    const float* pa = a.data();
    const float* pb = b.data();
    float* pc = dst.data();
    int rows = static_cast<int>(m), cols = static_cast<int>(n);
    if (cut.by_rows) {
      pa += transpose_a ? begin : begin * lda;  // rows of op(a)
      pc += begin * ldc;
      rows = count;
    } else {
      pb += transpose_b ? begin * ldb : begin;  // columns of op(b)
      pc += begin;
      cols = count;
    }
    kernels::gemm(rows, cols, static_cast<int>(k), {pa, lda, transpose_a}, {pb, ldb, transpose_b}, pc, ldc,
                  accumulate);
  };
  if (cut.pieces <= 1) {
    piece(0);
    return;
  }
  parallel_tasks(cut.pieces, piece);
}

}  // namespace talvex::core
