// The AVX-512 tile: 14 rows × 32 columns held in 28 zmm registers.
#include <immintrin.h>

#include "core/kernels/gemm_blocked.hpp"

namespace talvex::core::kernels {

namespace {

struct Avx512Tile {
  static constexpr int kTileRows = 14, kPanelWidth = 32, kDepth = 256;
  // No column kernel: a product one column wide goes through the tiles.
  static constexpr bool kColumns = false;
  static void column(int, int, Operand, int, const float*, long long, float*, bool, const Epilogue&) {}

  static constexpr int kVectorWidth = 16;

  // R rows × V vectors of 16 columns. Packed: a is a packed tile (a(i, p) at
  // a[p · kTileRows + i]) and b a packed panel stretch (b(p, j) at b[p · kPanelWidth + j]);
  // otherwise a(i, p) is at a[i · rsa + p · csa] and b(p, j) at b[p · ldb + j].
  template <int R, int V, bool Packed>
  static void tile(int kc, const float* a, long long rsa, long long csa, const float* b, int ldb, float* c, int ldc,
                   int cols, bool load, const Epilogue* finish) {
    if (Packed) rsa = 1, csa = kTileRows, ldb = kPanelWidth;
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
      const float* bq = b + static_cast<long long>(q) * ldb;
#pragma GCC unroll 2
      for (int v = 0; v < V; ++v) bv[v] = Packed ? _mm512_load_ps(bq + 16 * v) : _mm512_maskz_loadu_ps(mask[v], bq + 16 * v);
      const float* aq = a + q * csa;
#pragma GCC unroll 14
      for (int r = 0; r < R; ++r) {
        const __m512 av = _mm512_set1_ps(aq[r * rsa]);
#pragma GCC unroll 2
        for (int v = 0; v < V; ++v) acc[r][v] = _mm512_fmadd_ps(av, bv[v], acc[r][v]);
      }
    }
    if (finish != nullptr) finish_sums<R, V>(acc, mask, *finish);
#pragma GCC unroll 14
    for (int r = 0; r < R; ++r) {
#pragma GCC unroll 2
      for (int v = 0; v < V; ++v) _mm512_mask_storeu_ps(c + r * ldc + 16 * v, mask[v], acc[r][v]);
    }
  }

  // R rows × P whole panels at b + i · panel_stride (see HasRowsByPanels).
  static constexpr bool kRowsByPanels = true;
  template <int R, int P>
  static void rows_by_panels(int kc, const float* a, long long rsa, long long csa, const float* b,
                             long long panel_stride, float* c, int ldc, bool load, const Epilogue* finish) {
    constexpr int V = 2 * P;
    __mmask16 mask[V];
#pragma GCC unroll 8
    for (int v = 0; v < V; ++v) mask[v] = static_cast<__mmask16>(0xFFFF);
    __m512 acc[R][V];
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
#pragma GCC unroll 8
      for (int v = 0; v < V; ++v) acc[r][v] = load ? _mm512_loadu_ps(c + r * ldc + 16 * v) : _mm512_setzero_ps();
    }
    for (int q = 0; q < kc; ++q) {
      __m512 av[R];
#pragma GCC unroll 4
      for (int r = 0; r < R; ++r) av[r] = _mm512_set1_ps(a[r * rsa + q * csa]);
#pragma GCC unroll 8
      for (int v = 0; v < V; ++v) {
        const __m512 bv =
            _mm512_load_ps(b + (v / 2) * panel_stride + static_cast<long long>(q) * kPanelWidth + 16 * (v % 2));
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) acc[r][v] = _mm512_fmadd_ps(av[r], bv, acc[r][v]);
      }
    }
    if (finish != nullptr) finish_sums<R, V>(acc, mask, *finish);
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
#pragma GCC unroll 8
      for (int v = 0; v < V; ++v) _mm512_storeu_ps(c + r * ldc + 16 * v, acc[r][v]);
    }
  }

  // acc(r, j) = act(row[j] + acc(r, j)), act as activation_rules.hpp has it.
  template <int R, int V>
  [[gnu::always_inline]] static void finish_sums(__m512 (&acc)[R][V], const __mmask16 (&mask)[V], const Epilogue& finish) {
    const __m512 alpha = _mm512_set1_ps(finish.alpha);
#pragma GCC unroll 8
    for (int v = 0; v < V; ++v) {
      const __m512 row = _mm512_maskz_loadu_ps(mask[v], finish.row + 16 * v);
#pragma GCC unroll 14
      for (int r = 0; r < R; ++r) {
        acc[r][v] = activation_rule(_mm512_add_ps(row, acc[r][v]), finish.leaky, alpha);
      }
    }
  }

  // dst[q · dst_stride + r] = src[r · stride + q] for q < depth, r < width; rows from
  // `rows` on read as zero. Sixteen rows are loaded, transposed in registers and stored.
  static void transpose(const float* src, long long stride, int rows, int depth, float* dst, int dst_stride,
                        int width) {
    const __mmask16 columns = static_cast<__mmask16>((1u << depth) - 1u);
    const __mmask16 kept = static_cast<__mmask16>((1u << width) - 1u);
    __m512 r[16], t[16];
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) r[i] = i < rows ? _mm512_maskz_loadu_ps(columns, src + i * stride) : _mm512_setzero_ps();
    // Pairs of rows interleaved, then groups of four: each 128-bit lane holds a 4 × 4 block.
#pragma GCC unroll 8
    for (int i = 0; i < 16; i += 2) {
      t[i] = _mm512_unpacklo_ps(r[i], r[i + 1]);
      t[i + 1] = _mm512_unpackhi_ps(r[i], r[i + 1]);
    }
#pragma GCC unroll 4
    for (int i = 0; i < 16; i += 4) {
      r[i] = _mm512_shuffle_ps(t[i], t[i + 2], _MM_SHUFFLE(1, 0, 1, 0));
      r[i + 1] = _mm512_shuffle_ps(t[i], t[i + 2], _MM_SHUFFLE(3, 2, 3, 2));
      r[i + 2] = _mm512_shuffle_ps(t[i + 1], t[i + 3], _MM_SHUFFLE(1, 0, 1, 0));
      r[i + 3] = _mm512_shuffle_ps(t[i + 1], t[i + 3], _MM_SHUFFLE(3, 2, 3, 2));
    }
    // r[4g + c], lane l: rows 4g … 4g + 3 of column 4l + c; gather the lanes of each column.
#pragma GCC unroll 4
    for (int c = 0; c < 4; ++c) {
      const __m512 v0 = _mm512_shuffle_f32x4(r[c], r[4 + c], _MM_SHUFFLE(1, 0, 1, 0));
      const __m512 v1 = _mm512_shuffle_f32x4(r[c], r[4 + c], _MM_SHUFFLE(3, 2, 3, 2));
      const __m512 v2 = _mm512_shuffle_f32x4(r[8 + c], r[12 + c], _MM_SHUFFLE(1, 0, 1, 0));
      const __m512 v3 = _mm512_shuffle_f32x4(r[8 + c], r[12 + c], _MM_SHUFFLE(3, 2, 3, 2));
      t[c] = _mm512_shuffle_f32x4(v0, v2, _MM_SHUFFLE(2, 0, 2, 0));
      t[4 + c] = _mm512_shuffle_f32x4(v0, v2, _MM_SHUFFLE(3, 1, 3, 1));
      t[8 + c] = _mm512_shuffle_f32x4(v1, v3, _MM_SHUFFLE(2, 0, 2, 0));
      t[12 + c] = _mm512_shuffle_f32x4(v1, v3, _MM_SHUFFLE(3, 1, 3, 1));
    }
#pragma GCC unroll 16
    for (int q = 0; q < 16; ++q) {
      if (q < depth) _mm512_mask_storeu_ps(dst + q * dst_stride, kept, t[q]);
    }
  }
};

}  // namespace

const GemmKernel& avx512_kernel() {
  static const GemmKernel kernel = kernel_of<Avx512Tile>(Capability::avx512);
  return kernel;
}

}  // namespace talvex::core::kernels
