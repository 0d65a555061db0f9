// The baseline tile for CPUs without FMA: 4 rows × 8 columns in plain C++. Each step
// rounds the product before adding it, so results may differ from the FMA kernels'.
#include "core/kernels/gemm_blocked.hpp"

namespace talvex::core::kernels {

namespace {

struct BaselineTile {
  static constexpr int kTileRows = 4, kPanelWidth = 8, kDepth = 256;
  // No column kernel: a product one column wide goes through the tiles.
  static constexpr bool kColumns = false;
  static void column(int, int, Operand, int, const float*, long long, float*, bool, const Epilogue&) {}

  static void transpose(const float* src, long long stride, int rows, int depth, float* dst, int dst_stride,
                        int width) {
    transpose_scalar(src, stride, rows, depth, dst, dst_stride, width);
  }

  static constexpr int kVectorWidth = kPanelWidth;

  // R rows × the panel's columns (V is 1). Packed: a is a packed tile and b a packed panel
  // stretch; otherwise a(i, p) is at a[i · rsa + p · csa] and b(p, j) at b[p · ldb + j].
  template <int R, int V, bool Packed>
  static void tile(int kc, const float* a, long long rsa, long long csa, const float* b, int ldb, float* c, int ldc,
                   int cols, bool load, const Epilogue* finish) {
    if (Packed) rsa = 1, csa = kTileRows, ldb = kPanelWidth;
    float acc[R][kPanelWidth];
    for (int r = 0; r < R; ++r) {
      for (int j = 0; j < kPanelWidth; ++j) acc[r][j] = load && j < cols ? c[r * ldc + j] : 0.0f;
    }
    for (int q = 0; q < kc; ++q) {
      float bq[kPanelWidth];
      for (int j = 0; j < kPanelWidth; ++j) bq[j] = j < cols ? b[q * static_cast<long long>(ldb) + j] : 0.0f;
      for (int r = 0; r < R; ++r) {
        const float ar = a[r * rsa + q * csa];
        for (int j = 0; j < kPanelWidth; ++j) acc[r][j] = acc[r][j] + ar * bq[j];
      }
    }
    if (finish != nullptr) finish_block(*finish, &acc[0][0], kPanelWidth, 0, R, 0, cols);
    for (int r = 0; r < R; ++r) {
      for (int j = 0; j < cols; ++j) c[r * ldc + j] = acc[r][j];
    }
  }
};

}  // namespace

const GemmKernel& baseline_kernel() {
  static const GemmKernel kernel = kernel_of<BaselineTile>(Capability::baseline);
  return kernel;
}

}  // namespace talvex::core::kernels
