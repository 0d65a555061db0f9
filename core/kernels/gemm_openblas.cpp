// OpenBLAS as the scipy-openblas32 package ships it: one library for every x86-64 CPU,
// which picks its kernels when it is loaded; its symbols carry the scipy_ prefix.
#include <cblas.h>

#include <mutex>

#include "core/kernels/gemm.hpp"

namespace talvex::core::kernels {

namespace {

// The engine's own pool shares the work; OpenBLAS runs every call on its caller's thread.
void use_one_thread() {
  static std::once_flag once;
  std::call_once(once, [] { scipy_openblas_set_num_threads(1); });
}

}  // namespace

void gemm_openblas(int m, int n, int k, Operand a, Operand b, float* c, int ldc, bool accumulate) {
  use_one_thread();
  // Leading dimensions must be at least 1 even for empty operands.
  const int lda = a.stride > 0 ? a.stride : 1, ldb = b.stride > 0 ? b.stride : 1;
  scipy_cblas_sgemm(CblasRowMajor, a.transposed ? CblasTrans : CblasNoTrans, b.transposed ? CblasTrans : CblasNoTrans,
              m, n, k, 1.0f, a.data, lda, b.data, ldb, accumulate ? 1.0f : 0.0f, c, ldc > 0 ? ldc : 1);
}

}  // namespace talvex::core::kernels
