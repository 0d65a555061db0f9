// The NEON tile for 64-bit ARM: 12 rows × 8 columns held in 24 of the 32 vector registers,
// each step one fused multiply-add (FMLA) per register, as IEEE-fused as x86's.
#include <arm_neon.h>

#include "core/kernels/gemm_blocked.hpp"

namespace talvex::core::kernels {

namespace {

// The first `count` floats at p (all four when count ≥ 4), the rest zero; never reads past them.
[[gnu::always_inline]] inline float32x4_t load_first(const float* p, int count) {
  if (count >= 4) return vld1q_f32(p);
  float lanes[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  for (int j = 0; j < count; ++j) lanes[j] = p[j];
  return vld1q_f32(lanes);
}

// Stores the first `count` lanes of v at p (all four when count ≥ 4).
[[gnu::always_inline]] inline void store_first(float* p, float32x4_t v, int count) {
  if (count >= 4) {
    vst1q_f32(p, v);
    return;
  }
  float lanes[4];
  vst1q_f32(lanes, v);
  for (int j = 0; j < count; ++j) p[j] = lanes[j];
}

struct NeonTile {
  static constexpr int kTileRows = 12, kPanelWidth = 8, kDepth = 256;
  // No column kernel: a product one column wide goes through the tiles.
  static constexpr bool kColumns = false;
  static void column(int, int, Operand, int, const float*, long long, float*, bool, const Epilogue&) {}

  static void transpose(const float* src, long long stride, int rows, int depth, float* dst, int dst_stride,
                        int width) {
    transpose_scalar(src, stride, rows, depth, dst, dst_stride, width);
  }

  static constexpr int kVectorWidth = 4;

  // acc(R × V vectors) += a · b over kc terms, one FMLA per register and step. b's rows are
  // read whole when Whole (packed panels are zero past n), else only their first `cols`.
  template <int R, int V, bool Whole>
  [[gnu::always_inline]] static void accumulate(float32x4_t (&acc)[R][V], int kc, const float* a, long long rsa,
                                                long long csa, const float* b, long long ldb, int cols) {
    for (int q = 0; q < kc; ++q) {
      float32x4_t bv[V];
      const float* bq = b + q * ldb;
#pragma GCC unroll 2
      for (int v = 0; v < V; ++v) bv[v] = Whole ? vld1q_f32(bq + 4 * v) : load_first(bq + 4 * v, cols - 4 * v);
      const float* aq = a + q * csa;
#pragma GCC unroll 12
      for (int r = 0; r < R; ++r) {
        const float ar = aq[r * rsa];
#pragma GCC unroll 2
        for (int v = 0; v < V; ++v) acc[r][v] = vfmaq_n_f32(acc[r][v], bv[v], ar);
      }
    }
  }

  // R rows × V vectors of 4 columns. Packed: a is a packed tile (a(i, p) at
  // a[p · kTileRows + i]) and b a packed panel stretch (b(p, j) at b[p · kPanelWidth + j]);
  // otherwise a(i, p) is at a[i · rsa + p · csa] and b(p, j) at b[p · ldb + j].
  template <int R, int V, bool Packed>
  static void tile(int kc, const float* a, long long rsa, long long csa, const float* b, int ldb, float* c, int ldc,
                   int cols, bool load, const Epilogue* finish) {
    if (Packed) rsa = 1, csa = kTileRows, ldb = kPanelWidth;
    float32x4_t acc[R][V];
#pragma GCC unroll 12
    for (int r = 0; r < R; ++r) {
#pragma GCC unroll 2
      for (int v = 0; v < V; ++v) acc[r][v] = load ? load_first(c + r * ldc + 4 * v, cols - 4 * v) : vdupq_n_f32(0.0f);
    }
    if (Packed || cols == 4 * V) {
      accumulate<R, V, true>(acc, kc, a, rsa, csa, b, ldb, cols);
    } else {
      accumulate<R, V, false>(acc, kc, a, rsa, csa, b, ldb, cols);
    }
    if (finish != nullptr) finish_sums<R, V>(acc, cols, *finish);
#pragma GCC unroll 12
    for (int r = 0; r < R; ++r) {
#pragma GCC unroll 2
      for (int v = 0; v < V; ++v) store_first(c + r * ldc + 4 * v, acc[r][v], cols - 4 * v);
    }
  }

  // acc(r, j) = act(row[j] + acc(r, j)): ReLU keeps z unless z < 0 (so NaN and -0 stay),
  // LeakyReLU keeps z where z > 0 and takes z · alpha elsewhere.
  template <int R, int V>
  [[gnu::always_inline]] static void finish_sums(float32x4_t (&acc)[R][V], int cols, const Epilogue& finish) {
    const float32x4_t zero = vdupq_n_f32(0.0f), alpha = vdupq_n_f32(finish.alpha);
#pragma GCC unroll 2
    for (int v = 0; v < V; ++v) {
      const float32x4_t row = load_first(finish.row + 4 * v, cols - 4 * v);
#pragma GCC unroll 12
      for (int r = 0; r < R; ++r) {
        const float32x4_t z = vaddq_f32(row, acc[r][v]);
        acc[r][v] = finish.leaky ? vbslq_f32(vcgtq_f32(z, zero), z, vmulq_f32(z, alpha))
                                 : vbslq_f32(vcltq_f32(z, zero), zero, z);
      }
    }
  }
};

}  // namespace

const GemmKernel& neon_kernel() {
  static const GemmKernel kernel = kernel_of<NeonTile>(Capability::neon);
  return kernel;
}

}  // namespace talvex::core::kernels
