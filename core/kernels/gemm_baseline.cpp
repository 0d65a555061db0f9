// The baseline tile for CPUs without FMA: 4 rows × 8 columns in plain C++. Each step
// rounds the product before adding it, so results may differ from the FMA kernels'.
#include "core/kernels/gemm_blocked.hpp"

namespace talvex::core::kernels {

namespace {

struct BaselineTile {
  static constexpr int kTileRows = 4, kPanelWidth = 8, kDepth = 256;

  static void transpose(const float* src, long long stride, int rows, int depth, float* dst, int dst_stride,
                        int width) {
    transpose_scalar(src, stride, rows, depth, dst, dst_stride, width);
  }

  static void run(int rows, int kc, const float* a, const float* b, float* c, int ldc, int cols, bool load) {
    run_strided(rows, kc, a, 1, kTileRows, b, kPanelWidth, c, ldc, cols, load);
  }

  // a(i, p) at a[i · rsa + p · csa], b(p, j) at b[p · ldb + j].
  static void run_strided(int rows, int kc, const float* a, long long rsa, long long csa, const float* b, int ldb,
                          float* c, int ldc, int cols, bool load) {
    float acc[kTileRows][kPanelWidth];
    for (int r = 0; r < kTileRows; ++r) {
      for (int j = 0; j < kPanelWidth; ++j) acc[r][j] = load && r < rows && j < cols ? c[r * ldc + j] : 0.0f;
    }
    for (int q = 0; q < kc; ++q) {
      float bq[kPanelWidth];
      for (int j = 0; j < kPanelWidth; ++j) bq[j] = j < cols ? b[q * static_cast<long long>(ldb) + j] : 0.0f;
      for (int r = 0; r < kTileRows; ++r) {
        const float ar = r < rows ? a[r * rsa + q * csa] : 0.0f;
        for (int j = 0; j < kPanelWidth; ++j) acc[r][j] = acc[r][j] + ar * bq[j];
      }
    }
    for (int r = 0; r < rows; ++r) {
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
