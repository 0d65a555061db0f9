// Eigen's blocked product: faster than a library call for the smallest products.
#include <Eigen/Core>

#include "core/kernels/gemm.hpp"

namespace talvex::core::kernels {

namespace {

using RowMajor = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using View = Eigen::Map<const RowMajor, Eigen::Unaligned, Eigen::OuterStride<>>;
using Target = Eigen::Map<RowMajor, Eigen::Unaligned, Eigen::OuterStride<>>;

template <class L, class R>
void run(const L& lhs, const R& rhs, Target& dst, bool accumulate) {
  if (accumulate) dst.noalias() += lhs * rhs;
  else dst.noalias() = lhs * rhs;
}

// op(a) as stored: m × k (or k × m when transposed).
View stored(const Operand& x, int rows, int cols) {
  return x.transposed ? View(x.data, cols, rows, Eigen::OuterStride<>(x.stride))
                      : View(x.data, rows, cols, Eigen::OuterStride<>(x.stride));
}

}  // namespace

void gemm_eigen(int m, int n, int k, Operand a, Operand b, float* c, int ldc, bool accumulate) {
  const View av = stored(a, m, k), bv = stored(b, k, n);
  Target dst(c, m, n, Eigen::OuterStride<>(ldc));
  if (a.transposed && b.transposed) run(av.transpose(), bv.transpose(), dst, accumulate);
  else if (a.transposed) run(av.transpose(), bv, dst, accumulate);
  else if (b.transposed) run(av, bv.transpose(), dst, accumulate);
  else run(av, bv, dst, accumulate);
}

}  // namespace talvex::core::kernels
