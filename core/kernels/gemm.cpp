// Which backend runs a product. OpenBLAS picks vector kernels for the CPU it runs on. Eigen
// is compiled for the build's target: in a portable build (baseline x86-64, SSE2) it is
// 3-12x slower than OpenBLAS on every shape measured, so OpenBLAS carries every product;
// in a build for AVX2 or more it measured faster on small products (a library call's
// overhead dominates) and on products with a transposed right operand below about 1e8
// floating-point operations, so those stay with Eigen.
#include "core/kernels/gemm.hpp"

#include <algorithm>

namespace talvex::core::kernels {

namespace {

#if defined(__AVX2__)
constexpr bool kEigenVectorised = true;
#else
constexpr bool kEigenVectorised = false;
#endif

// With a vectorised Eigen: products of fewer multiply-adds than this stay with Eigen,
constexpr double kOpenblasMinimum = 32.0 * 32.0 * 32.0;
// and so do products with a transposed right operand of fewer than this.
constexpr double kOpenblasMinimumTransposed = 5.0e7;

}  // namespace

bool gemm_uses_openblas(int m, int n, int k, bool transposed_rhs) {
  if (!kEigenVectorised) return true;
  const double multiply_adds = static_cast<double>(m) * n * k;
  return multiply_adds >= (transposed_rhs ? kOpenblasMinimumTransposed : kOpenblasMinimum);
}

void gemm(int m, int n, int k, Operand a, Operand b, float* c, int ldc, bool accumulate) {
  if (m == 0 || n == 0) return;
  if (k == 0) {
    if (!accumulate) {
      for (int i = 0; i < m; ++i) std::fill(c + static_cast<long>(i) * ldc, c + static_cast<long>(i) * ldc + n, 0.0f);
    }
    return;
  }
  if (gemm_uses_openblas(m, n, k, b.transposed)) gemm_openblas(m, n, k, a, b, c, ldc, accumulate);
  else gemm_eigen(m, n, k, a, b, c, ldc, accumulate);
}

}  // namespace talvex::core::kernels
