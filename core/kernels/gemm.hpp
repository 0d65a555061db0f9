#pragma once

namespace talvex::core::kernels {

// A row-major operand as stored: element (r, c) at data[r * stride + c]; read transposed
// when `transposed` is set.
struct Operand {
  const float* data;
  int stride;
  bool transposed;
};

// c = op(a) · op(b), or c += op(a) · op(b) when `accumulate`; op(a): m × k, op(b): k × n,
// c: m × n with row stride ldc. Runs on the calling thread; picks the backend by shape.
// The same call on the same CPU always gives the same bits.
void gemm(int m, int n, int k, Operand a, Operand b, float* c, int ldc, bool accumulate);

// The backends gemm chooses from (same contract).
void gemm_eigen(int m, int n, int k, Operand a, Operand b, float* c, int ldc, bool accumulate);
void gemm_openblas(int m, int n, int k, Operand a, Operand b, float* c, int ldc, bool accumulate);

// True when gemm sends an m × k by k × n product with a transposed right operand to OpenBLAS.
bool gemm_uses_openblas(int m, int n, int k, bool transposed_rhs);

}  // namespace talvex::core::kernels
