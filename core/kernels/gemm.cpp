// Which backend runs a product: OpenBLAS picks vector kernels for the CPU it runs on,
// so it carries every product except those too small to repay a library call.
#include "core/kernels/gemm.hpp"

#include <algorithm>

namespace talvex::core::kernels {

namespace {

// Products of fewer multiply-adds than this stay with Eigen.
constexpr double kOpenblasMinimum = 16.0 * 16.0 * 16.0;

}  // namespace

bool gemm_uses_openblas(int m, int n, int k, bool /*transposed_rhs*/) {
  return static_cast<double>(m) * n * k >= kOpenblasMinimum;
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
