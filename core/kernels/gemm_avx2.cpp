// The AVX2 tile: 6 rows × 16 columns held in 12 ymm registers.
#include <immintrin.h>

#include "core/kernels/gemm_blocked.hpp"

namespace talvex::core::kernels {

namespace {

struct Avx2Tile {
  static constexpr int kTileRows = 6, kPanelWidth = 16, kDepth = 256;

  // Lanes [0, rest) of 8 set.
  static __m256i lanes(int rest) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(rest), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  }

  static constexpr int kVectorWidth = 8;

  // R rows × V vectors of 8 columns. Packed: a is a packed tile (a(i, p) at
  // a[p · kTileRows + i]) and b a packed panel stretch (b(p, j) at b[p · kPanelWidth + j]);
  // otherwise a(i, p) is at a[i · rsa + p · csa] and b(p, j) at b[p · ldb + j].
  template <int R, int V, bool Packed>
  static void tile(int kc, const float* a, long long rsa, long long csa, const float* b, int ldb, float* c, int ldc,
                   int cols, bool load, const Epilogue* finish) {
    if (Packed) rsa = 1, csa = kTileRows, ldb = kPanelWidth;
    __m256i mask[V];
#pragma GCC unroll 2
    for (int v = 0; v < V; ++v) mask[v] = lanes(cols - 8 * v);
    __m256 acc[R][V];
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r) {
#pragma GCC unroll 2
      for (int v = 0; v < V; ++v) {
        acc[r][v] = load ? _mm256_maskload_ps(c + r * ldc + 8 * v, mask[v]) : _mm256_setzero_ps();
      }
    }
    for (int q = 0; q < kc; ++q) {
      __m256 bv[V];
      const float* bq = b + static_cast<long long>(q) * ldb;
#pragma GCC unroll 2
      for (int v = 0; v < V; ++v) bv[v] = Packed ? _mm256_load_ps(bq + 8 * v) : _mm256_maskload_ps(bq + 8 * v, mask[v]);
      const float* aq = a + q * csa;
#pragma GCC unroll 6
      for (int r = 0; r < R; ++r) {
        const __m256 av = _mm256_broadcast_ss(aq + r * rsa);
#pragma GCC unroll 2
        for (int v = 0; v < V; ++v) acc[r][v] = _mm256_fmadd_ps(av, bv[v], acc[r][v]);
      }
    }
    if (finish != nullptr) finish_sums<R, V>(acc, mask, *finish);
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r) {
#pragma GCC unroll 2
      for (int v = 0; v < V; ++v) _mm256_maskstore_ps(c + r * ldc + 8 * v, mask[v], acc[r][v]);
    }
  }

  // R rows × P whole panels at b + i · panel_stride (see HasRowsByPanels).
  static constexpr bool kRowsByPanels = true;
  template <int R, int P>
  static void rows_by_panels(int kc, const float* a, long long rsa, long long csa, const float* b,
                             long long panel_stride, float* c, int ldc, bool load, const Epilogue* finish) {
    constexpr int V = 2 * P;
    __m256i mask[V];
#pragma GCC unroll 8
    for (int v = 0; v < V; ++v) mask[v] = lanes(8);
    __m256 acc[R][V];
#pragma GCC unroll 2
    for (int r = 0; r < R; ++r) {
#pragma GCC unroll 8
      for (int v = 0; v < V; ++v) acc[r][v] = load ? _mm256_loadu_ps(c + r * ldc + 8 * v) : _mm256_setzero_ps();
    }
    for (int q = 0; q < kc; ++q) {
      __m256 av[R];
#pragma GCC unroll 2
      for (int r = 0; r < R; ++r) av[r] = _mm256_broadcast_ss(a + r * rsa + q * csa);
#pragma GCC unroll 8
      for (int v = 0; v < V; ++v) {
        const __m256 bv = _mm256_load_ps(b + (v / 2) * panel_stride + static_cast<long long>(q) * kPanelWidth + 8 * (v % 2));
#pragma GCC unroll 2
        for (int r = 0; r < R; ++r) acc[r][v] = _mm256_fmadd_ps(av[r], bv, acc[r][v]);
      }
    }
    if (finish != nullptr) finish_sums<R, V>(acc, mask, *finish);
#pragma GCC unroll 2
    for (int r = 0; r < R; ++r) {
#pragma GCC unroll 8
      for (int v = 0; v < V; ++v) _mm256_storeu_ps(c + r * ldc + 8 * v, acc[r][v]);
    }
  }

  // acc(r, j) = act(row[j] + acc(r, j)): ReLU keeps z unless z < 0 (so NaN and -0 stay),
  // LeakyReLU keeps z where z > 0 and takes z · alpha elsewhere.
  template <int R, int V>
  [[gnu::always_inline]] static void finish_sums(__m256 (&acc)[R][V], const __m256i (&mask)[V], const Epilogue& finish) {
    const __m256 zero = _mm256_setzero_ps(), alpha = _mm256_set1_ps(finish.alpha);
#pragma GCC unroll 2
    for (int v = 0; v < V; ++v) {
      const __m256 row = _mm256_maskload_ps(finish.row + 8 * v, mask[v]);
#pragma GCC unroll 6
      for (int r = 0; r < R; ++r) {
        const __m256 z = _mm256_add_ps(row, acc[r][v]);
        acc[r][v] = finish.leaky ? _mm256_blendv_ps(_mm256_mul_ps(z, alpha), z, _mm256_cmp_ps(z, zero, _CMP_GT_OQ))
                                 : _mm256_blendv_ps(z, zero, _mm256_cmp_ps(z, zero, _CMP_LT_OQ));
      }
    }
  }

  static void transpose(const float* src, long long stride, int rows, int depth, float* dst, int dst_stride,
                        int width) {
    transpose_scalar(src, stride, rows, depth, dst, dst_stride, width);
  }
};

}  // namespace

const GemmKernel& avx2_kernel() {
  static const GemmKernel kernel = kernel_of<Avx2Tile>(Capability::avx2);
  return kernel;
}

}  // namespace talvex::core::kernels
