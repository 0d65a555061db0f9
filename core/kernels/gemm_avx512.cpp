// The AVX-512 tile: 14 rows × 32 columns held in 28 zmm registers.
#include <immintrin.h>

#include <utility>

#include "core/kernels/gemm_blocked.hpp"

namespace talvex::core::kernels {

namespace {

struct Avx512Tile {
  static constexpr int kTileRows = 14, kPanelWidth = 32, kDepth = 256;

  // V vectors of 16 columns, R rows.
  template <int R, int V>
  static void tile(int kc, const float* a, const float* b, float* c, int ldc, int cols, bool load) {
    __mmask16 mask[V];
#pragma GCC unroll 2
    for (int v = 0; v < V; ++v) {
      const int rest = cols - 16 * v;
      mask[v] = rest >= 16 ? static_cast<__mmask16>(0xFFFF) : static_cast<__mmask16>((1u << rest) - 1u);
    }
    __m512 acc[R][V];
#pragma GCC unroll 14
    for (int r = 0; r < R; ++r) {
#pragma GCC unroll 2
      for (int v = 0; v < V; ++v) {
        acc[r][v] = load ? _mm512_maskz_loadu_ps(mask[v], c + r * ldc + 16 * v) : _mm512_setzero_ps();
      }
    }
    for (int q = 0; q < kc; ++q) {
      __m512 bv[V];
#pragma GCC unroll 2
      for (int v = 0; v < V; ++v) bv[v] = _mm512_load_ps(b + q * kPanelWidth + 16 * v);
#pragma GCC unroll 14
      for (int r = 0; r < R; ++r) {
        const __m512 av = _mm512_set1_ps(a[q * kTileRows + r]);
#pragma GCC unroll 2
        for (int v = 0; v < V; ++v) acc[r][v] = _mm512_fmadd_ps(av, bv[v], acc[r][v]);
      }
    }
#pragma GCC unroll 14
    for (int r = 0; r < R; ++r) {
#pragma GCC unroll 2
      for (int v = 0; v < V; ++v) _mm512_mask_storeu_ps(c + r * ldc + 16 * v, mask[v], acc[r][v]);
    }
  }

  // The same chains with a(i, p) at a[i · rsa + p · csa] and b(p, j) at b[p · ldb + j].
  template <int R, int V>
  static void tile_strided(int kc, const float* a, long long rsa, long long csa, const float* b, int ldb, float* c,
                           int ldc, int cols, bool load) {
    __mmask16 mask[V];
#pragma GCC unroll 2
    for (int v = 0; v < V; ++v) {
      const int rest = cols - 16 * v;
      mask[v] = rest >= 16 ? static_cast<__mmask16>(0xFFFF) : static_cast<__mmask16>((1u << rest) - 1u);
    }
    __m512 acc[R][V];
#pragma GCC unroll 14
    for (int r = 0; r < R; ++r) {
#pragma GCC unroll 2
      for (int v = 0; v < V; ++v) {
        acc[r][v] = load ? _mm512_maskz_loadu_ps(mask[v], c + r * ldc + 16 * v) : _mm512_setzero_ps();
      }
    }
    for (int q = 0; q < kc; ++q) {
      __m512 bv[V];
#pragma GCC unroll 2
      for (int v = 0; v < V; ++v) bv[v] = _mm512_maskz_loadu_ps(mask[v], b + static_cast<long long>(q) * ldb + 16 * v);
      const float* aq = a + q * csa;
#pragma GCC unroll 14
      for (int r = 0; r < R; ++r) {
        const __m512 av = _mm512_set1_ps(aq[r * rsa]);
#pragma GCC unroll 2
        for (int v = 0; v < V; ++v) acc[r][v] = _mm512_fmadd_ps(av, bv[v], acc[r][v]);
      }
    }
#pragma GCC unroll 14
    for (int r = 0; r < R; ++r) {
#pragma GCC unroll 2
      for (int v = 0; v < V; ++v) _mm512_mask_storeu_ps(c + r * ldc + 16 * v, mask[v], acc[r][v]);
    }
  }

  using Fn = void (*)(int, const float*, const float*, float*, int, int, bool);
  using StridedFn = void (*)(int, const float*, long long, long long, const float*, int, float*, int, int, bool);

  template <int V, int... I>
  static constexpr Fn pick(int rows, std::integer_sequence<int, I...>) {
    constexpr Fn table[] = {&tile<I + 1, V>...};
    return table[rows - 1];
  }

  template <int V, int... I>
  static constexpr StridedFn pick_strided(int rows, std::integer_sequence<int, I...>) {
    constexpr StridedFn table[] = {&tile_strided<I + 1, V>...};
    return table[rows - 1];
  }

  static void run(int rows, int kc, const float* a, const float* b, float* c, int ldc, int cols, bool load) {
    const Fn fn = cols > 16 ? pick<2>(rows, std::make_integer_sequence<int, kTileRows>{})
                            : pick<1>(rows, std::make_integer_sequence<int, kTileRows>{});
    fn(kc, a, b, c, ldc, cols, load);
  }

  static void run_strided(int rows, int kc, const float* a, long long rsa, long long csa, const float* b, int ldb,
                          float* c, int ldc, int cols, bool load) {
    const StridedFn fn = cols > 16 ? pick_strided<2>(rows, std::make_integer_sequence<int, kTileRows>{})
                                   : pick_strided<1>(rows, std::make_integer_sequence<int, kTileRows>{});
    fn(kc, a, rsa, csa, b, ldb, c, ldc, cols, load);
  }
};

}  // namespace

const GemmKernel& avx512_kernel() {
  static const GemmKernel kernel = kernel_of<Avx512Tile>(Capability::avx512);
  return kernel;
}

}  // namespace talvex::core::kernels
