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
  // otherwise a(i, p) is at a[i · rsa + p · csa] and b(p, j) at b[p · ldb + j]. Only a tile
  // narrower than its registers (the last panel's) goes through masks.
  template <int R, int V, bool Packed>
  static void tile(int kc, const float* a, long long rsa, long long csa, const float* b, int ldb, float* c, int ldc,
                   int cols, bool load, const Epilogue* finish) {
    if (cols == 8 * V) {
      tile_of<R, V, Packed, true>(kc, a, rsa, csa, b, ldb, c, ldc, cols, load, finish);
    } else {
      tile_of<R, V, Packed, false>(kc, a, rsa, csa, b, ldb, c, ldc, cols, load, finish);
    }
  }

  // The tile with its last vector holding all 8 columns (Full) or cols - 8 · (V - 1) of them;
  // the vectors before it are always whole.
  template <int R, int V, bool Packed, bool Full>
  [[gnu::always_inline]] static void tile_of(int kc, const float* a, long long rsa, long long csa, const float* b,
                                             int ldb, float* c, int ldc, int cols, bool load, const Epilogue* finish) {
    if (Packed) rsa = 1, csa = kTileRows, ldb = kPanelWidth;
    const int rest = cols - 8 * (V - 1);
    const __m256i mask = lanes(rest);
    __m256 acc[R][V];
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r) {
#pragma GCC unroll 2
      for (int v = 0; v < V; ++v) {
        acc[r][v] = !load ? _mm256_setzero_ps() : load_part<Full>(c + r * ldc + 8 * v, v == V - 1, mask);
      }
    }
    for (int q = 0; q < kc; ++q) {
      __m256 bv[V];
      const float* bq = b + static_cast<long long>(q) * ldb;
#pragma GCC unroll 2
      for (int v = 0; v < V; ++v) bv[v] = Packed ? _mm256_load_ps(bq + 8 * v) : load_part<Full>(bq + 8 * v, v == V - 1, mask);
      const float* aq = a + q * csa;
#pragma GCC unroll 6
      for (int r = 0; r < R; ++r) {
        const __m256 av = _mm256_broadcast_ss(aq + r * rsa);
#pragma GCC unroll 2
        for (int v = 0; v < V; ++v) acc[r][v] = _mm256_fmadd_ps(av, bv[v], acc[r][v]);
      }
    }
    if (finish != nullptr) finish_sums<R, V, Full>(acc, mask, *finish);
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r) {
#pragma GCC unroll 2
      for (int v = 0; v < V; ++v) {
        if (Full || v < V - 1) {
          _mm256_storeu_ps(c + r * ldc + 8 * v, acc[r][v]);
        } else {
          store_first(c + r * ldc + 8 * v, acc[r][v], rest);
        }
      }
    }
  }

  // Eight floats at p, or (a partial vector) lanes [0, rest) of them and zeros.
  template <bool Full>
  [[gnu::always_inline]] static __m256 load_part(const float* p, bool last, __m256i mask) {
    return Full || !last ? _mm256_loadu_ps(p) : _mm256_maskload_ps(p, mask);
  }

  // p[j] = x[j] for j < rest < 8, in halving stores (a masked store costs a dozen cycles
  // on some CPUs).
  [[gnu::always_inline]] static void store_first(float* p, __m256 x, int rest) {
    __m128 part = _mm256_castps256_ps128(x);
    if (rest & 4) {
      _mm_storeu_ps(p, part);
      part = _mm256_extractf128_ps(x, 1);
      p += 4;
    }
    if (rest & 2) {
      _mm_storel_pi(reinterpret_cast<__m64*>(p), part);
      part = _mm_movehl_ps(part, part);
      p += 2;
    }
    if (rest & 1) _mm_store_ss(p, part);
  }

  // t[q] = column q of the 8 × depth block at src (rows `stride` apart): lane i holds
  // src[i · stride + q], zero for rows from `rows` on and for q ≥ depth.
  [[gnu::always_inline]] static void load_transposed(const float* src, long long stride, int rows, int depth,
                                                     __m256 (&t)[8]) {
    const __m256i mask = lanes(depth);
    __m256 r[8];
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
      r[i] = i >= rows   ? _mm256_setzero_ps()
             : depth == 8 ? _mm256_loadu_ps(src + i * stride)
                          : _mm256_maskload_ps(src + i * stride, mask);
    }
#pragma GCC unroll 4
    for (int i = 0; i < 8; i += 2) {
      t[i] = _mm256_unpacklo_ps(r[i], r[i + 1]);
      t[i + 1] = _mm256_unpackhi_ps(r[i], r[i + 1]);
    }
    // r[4g + c], lane l of each 128-bit half: row 4g + l of column (4 · half) + c.
#pragma GCC unroll 2
    for (int g = 0; g < 8; g += 4) {
      r[g] = _mm256_shuffle_ps(t[g], t[g + 2], _MM_SHUFFLE(1, 0, 1, 0));
      r[g + 1] = _mm256_shuffle_ps(t[g], t[g + 2], _MM_SHUFFLE(3, 2, 3, 2));
      r[g + 2] = _mm256_shuffle_ps(t[g + 1], t[g + 3], _MM_SHUFFLE(1, 0, 1, 0));
      r[g + 3] = _mm256_shuffle_ps(t[g + 1], t[g + 3], _MM_SHUFFLE(3, 2, 3, 2));
    }
#pragma GCC unroll 4
    for (int c = 0; c < 4; ++c) {
      t[c] = _mm256_permute2f128_ps(r[c], r[4 + c], 0x20);
      t[4 + c] = _mm256_permute2f128_ps(r[c], r[4 + c], 0x31);
    }
  }

  // R rows × P whole panels at b + i · panel_stride (see HasRowsByPanels).
  static constexpr bool kRowsByPanels = true;
  template <int R, int P>
  static void rows_by_panels(int kc, const float* a, long long rsa, long long csa, const float* b,
                             long long panel_stride, float* c, int ldc, bool load, const Epilogue* finish) {
    constexpr int V = 2 * P;
    __m256 acc[R][V];
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
#pragma GCC unroll 8
      for (int v = 0; v < V; ++v) acc[r][v] = load ? _mm256_loadu_ps(c + r * ldc + 8 * v) : _mm256_setzero_ps();
    }
    for (int q = 0; q < kc; ++q) {
      __m256 av[R];
#pragma GCC unroll 4
      for (int r = 0; r < R; ++r) av[r] = _mm256_broadcast_ss(a + r * rsa + q * csa);
#pragma GCC unroll 8
      for (int v = 0; v < V; ++v) {
        const __m256 bv = _mm256_load_ps(b + (v / 2) * panel_stride + static_cast<long long>(q) * kPanelWidth + 8 * (v % 2));
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) acc[r][v] = _mm256_fmadd_ps(av[r], bv, acc[r][v]);
      }
    }
    if (finish != nullptr) finish_sums<R, V, true>(acc, lanes(8), *finish);
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
#pragma GCC unroll 8
      for (int v = 0; v < V; ++v) _mm256_storeu_ps(c + r * ldc + 8 * v, acc[r][v]);
    }
  }

  // acc(r, j) = act(row[j] + acc(r, j)), act as activation_rules.hpp has it.
  template <int R, int V, bool Full>
  [[gnu::always_inline]] static void finish_sums(__m256 (&acc)[R][V], __m256i mask, const Epilogue& finish) {
    const __m256 alpha = _mm256_set1_ps(finish.alpha);
#pragma GCC unroll 8
    for (int v = 0; v < V; ++v) {
      const __m256 row = load_part<Full>(finish.row + 8 * v, v == V - 1, mask);
#pragma GCC unroll 6
      for (int r = 0; r < R; ++r) {
        acc[r][v] = activation_rule(_mm256_add_ps(row, acc[r][v]), finish.leaky, alpha);
      }
    }
  }

  // dst[q · dst_stride + r] = src[r · stride + q] for q < depth, r < width; rows from
  // `rows` on read as zero. Blocks of 8 × 8, each loaded, transposed in registers and stored.
  static void transpose(const float* src, long long stride, int rows, int depth, float* dst, int dst_stride,
                        int width) {
    for (int r0 = 0; r0 < width; r0 += 8) {
      for (int q0 = 0; q0 < depth; q0 += 8) {
        transpose8(src + r0 * stride + q0, stride, rows - r0, smaller(8, depth - q0), dst + q0 * dst_stride + r0,
                   dst_stride, smaller(8, width - r0));
      }
    }
  }

  // One block of transpose: depth, width ≤ 8; rows may be anything (≤ 0: all zero).
  static void transpose8(const float* src, long long stride, int rows, int depth, float* dst, int dst_stride,
                         int width) {
    __m256 t[8];
    load_transposed(src, stride, rows, depth, t);
#pragma GCC unroll 8
    for (int q = 0; q < 8; ++q) {
      if (q >= depth) break;
      if (width == 8) {
        _mm256_storeu_ps(dst + q * dst_stride, t[q]);
      } else {
        store_first(dst + q * dst_stride, t[q], width);
      }
    }
  }

  static constexpr bool kColumns = true;

  // Rows [first, first + rows) of a product one column wide: c[i] = [c[i] +] Σ_p
  // a(first + i, p) · b[p · b_step], with the rows as the lanes of four registers at a time
  // (a tile would use one lane of each of its registers), finished like a tile's sums.
  static void column(int rows, int k, Operand a, int first, const float* b, long long b_step, float* c, bool load,
                     const Epilogue& finish) {
    for (int i0 = 0; i0 < rows; i0 += 32) {
      const int here = smaller(32, rows - i0);
      if (a.transposed) {
        column_block<true>(here, k, a.data + first + i0, a.stride, b, b_step, c + i0, load, finish);
      } else {
        column_block<false>(here, k, a.data + static_cast<long long>(first + i0) * a.stride, a.stride, b, b_step,
                            c + i0, load, finish);
      }
    }
  }

  // Up to 32 rows of column, in four registers of 8; a(i, p) at a[p · stride + i] when
  // Transposed, else at a[i · stride + p] (read as 8 × 8 blocks transposed in registers).
  template <bool Transposed>
  static void column_block(int rows, int k, const float* a, long long stride, const float* b, long long b_step,
                           float* c, bool load, const Epilogue& finish) {
    constexpr int G = 4;
    const int groups = (rows + 7) / 8, rest = rows - 8 * (groups - 1);
    const __m256i mask = lanes(rest);
    // Lanes past `rows` are never stored; they are loaded only under the mask.
    auto load_rows = [&](const float* p, int g) {
      return g < groups - 1 || rest == 8 ? _mm256_loadu_ps(p) : _mm256_maskload_ps(p, mask);
    };
    __m256 acc[G];
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) acc[g] = load && g < groups ? load_rows(c + 8 * g, g) : _mm256_setzero_ps();
    if (Transposed) {
      for (int p = 0; p < k; ++p) {
        const __m256 bp = _mm256_broadcast_ss(b + p * b_step);
        const float* ap = a + p * stride;
#pragma GCC unroll 4
        for (int g = 0; g < G; ++g) {
          if (g < groups) acc[g] = _mm256_fmadd_ps(load_rows(ap + 8 * g, g), bp, acc[g]);
        }
      }
    } else {
      for (int p0 = 0; p0 < k; p0 += 8) {
        const int depth = smaller(8, k - p0);
#pragma GCC unroll 4
        for (int g = 0; g < G; ++g) {
          if (g >= groups) break;
          __m256 t[8];
          load_transposed(a + 8 * g * stride + p0, stride, rows - 8 * g, depth, t);
#pragma GCC unroll 8
          for (int q = 0; q < 8; ++q) {
            if (q < depth) acc[g] = _mm256_fmadd_ps(t[q], _mm256_broadcast_ss(b + (p0 + q) * b_step), acc[g]);
          }
        }
      }
    }
    if (finish.row != nullptr) {
      const __m256 alpha = _mm256_set1_ps(finish.alpha), row = _mm256_set1_ps(finish.row[0]);
#pragma GCC unroll 4
      for (int g = 0; g < G; ++g) acc[g] = activation_rule(_mm256_add_ps(row, acc[g]), finish.leaky, alpha);
    }
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) {
      if (g >= groups) break;
      if (g < groups - 1 || rest == 8) {
        _mm256_storeu_ps(c + 8 * g, acc[g]);
      } else {
        store_first(c + 8 * g, acc[g], rest);
      }
    }
  }
};

}  // namespace

const GemmKernel& avx2_kernel() {
  static const GemmKernel kernel = kernel_of<Avx2Tile>(Capability::avx2);
  return kernel;
}

}  // namespace talvex::core::kernels
