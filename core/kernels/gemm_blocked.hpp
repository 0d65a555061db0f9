#pragma once

// The loops around a register tile: packing the right operand into panels, packing row
// blocks of the left operand, and walking the tiles. Each gemm_<set>.cpp includes this once,
// compiled for its instruction set, and instantiates it with its tile; everything here has
// internal linkage, so code built for a wider set never stands in for a narrower one's.
// (No standard-library templates here for the same reason: their out-of-line copies are shared.)
#include <cstddef>
#include <cstdint>
#include <utility>

#include "core/kernels/activation_rules.hpp"
#include "core/kernels/elementwise.hpp"
#include "core/kernels/gemm.hpp"

namespace talvex::core::kernels {
namespace {

inline int smaller(int a, int b) { return a < b ? a : b; }

inline std::size_t at(long long row, long long stride) { return static_cast<std::size_t>(row * stride); }

// A tile provides kTileRows, kPanelWidth, kDepth (the k-block), kVectorWidth (columns per
// register; a panel is at most two) and
//   tile<R, V, Packed>(kc, a, rsa, csa, b, ldb, c, ldc, cols, load, finish): c(R × cols) =
//   [c +] a · b over kc terms, each element one fma chain in order, with V = registers per
//   row; a and b packed (a tile of kc × kTileRows, a panel stretch of kc × kPanelWidth) or,
//   unless Packed, read in place with a(i, p) at a[i · rsa + p · csa] and b(p, j) at
//   b[p · ldb + j]; the sums are finished in registers by `finish` (its row starting at the
//   tile's first column) when it is not null;
//   kColumns and, when it is set, column(rows, k, a, first, b, b_step, c, load, finish): the
//   rows [first, first + rows) of a product one column wide, c[i] = [c[i] +] Σ_p
//   a(first + i, p) · b[p · b_step], each one fma chain in order, finished like a tile's;
//   transpose(src, stride, rows, depth, dst, dst_stride, width): dst[q · dst_stride + r] =
//   src[r · stride + q] for q < depth ≤ 16 and r < width ≤ 16, rows at and past `rows` read
//   as zero (the packing's transposes, 16 × 16 at a time).

// Eight and four floats moved as one value, at any alignment (the compiler splits them into
// the instruction set's vectors).
typedef float EightFloats __attribute__((vector_size(32), aligned(4), may_alias));
typedef float FourFloats __attribute__((vector_size(16), aligned(4), may_alias));

// dst[j] = src[j] for j < N, through registers (as a loop, the compiler may make each short
// copy a call to memmove).
template <int N>
inline void copy_floats(const float* src, float* dst) {
  int j = 0;
  for (; j + 8 <= N; j += 8) *reinterpret_cast<EightFloats*>(dst + j) = *reinterpret_cast<const EightFloats*>(src + j);
  if (j + 4 <= N) {
    *reinterpret_cast<FourFloats*>(dst + j) = *reinterpret_cast<const FourFloats*>(src + j);
    j += 4;
  }
  for (; j < N; ++j) dst[j] = src[j];
}

// The transposes of a tile without vector shuffles.
inline void transpose_scalar(const float* src, long long stride, int rows, int depth, float* dst, int dst_stride,
                             int width) {
  for (int r = 0; r < width; ++r) {
    const float* row = src + at(r, stride);
    for (int q = 0; q < depth; ++q) dst[q * dst_stride + r] = r < rows ? row[q] : 0.0f;
  }
}

// c(rows × cols) once it holds its final sums, through the activation whose output lies
// finish.mask_offset bytes from each element (Epilogue::masks): the select of
// activation_backward, element by element.
inline void mask_block(const Epilogue& finish, float* c, int ldc, int rows, int cols) {
  const float alpha = finish.alpha;
  for (int i = 0; i < rows; ++i) {
    float* __restrict z = c + at(i, ldc);
    const float* __restrict y = reinterpret_cast<const float*>(reinterpret_cast<std::intptr_t>(z) + finish.mask_offset);
    if (finish.leaky) {
      for (int j = 0; j < cols; ++j) z[j] = 0.0f + gradient_rule<true>(y[j], z[j], alpha);
    } else {
      for (int j = 0; j < cols; ++j) z[j] = 0.0f + gradient_rule<false>(y[j], z[j], alpha);
    }
  }
}

// Rows [i0, i1) × columns [j0, j1) of c once they hold their final sums: z becomes
// act(row[j] + z), as Epilogue says (no row: nothing to do). For products over k = 0 and
// the baseline tile; the vector tiles finish their sums in registers.
inline void finish_block(const Epilogue& finish, float* c, int ldc, int i0, int i1, int j0, int j1) {
  if (finish.row == nullptr || j1 <= j0) return;
  for (int i = i0; i < i1; ++i) {
    float* y = c + at(i, ldc) + j0;
    add_row_activation(y, finish.row + j0, y, 1, j1 - j0, finish.leaky, finish.alpha);
  }
}

// Rows [i0, i1) × columns [j0, j1) of a product over k = 0 that assigns: every sum is 0,
// then finished.
inline void empty_product(float* c, int ldc, int i0, int i1, int j0, int j1, const Epilogue& finish) {
  for (int i = i0; i < i1; ++i) {
    for (int j = j0; j < j1; ++j) c[at(i, ldc) + j] = 0.0f;
  }
  finish_block(finish, c, ldc, i0, i1, j0, j1);
}

// Brings the rows of c a tile of R rows × W columns at c will read and write into the cache
// while the tile before it computes (its sums start from c's values, so they cannot wait).
// For packed products, whose rows of c lie far apart; the products that read their operands
// in place are small, or one panel wide (rows of c one after another, which the hardware
// prefetcher follows).
template <int R, int W>
inline void prefetch_tile(const float* c, int ldc) {
  for (int r = 0; r < R; ++r) {
    __builtin_prefetch(c + at(r, ldc), 1, 3);
    __builtin_prefetch(c + at(r, ldc) + W - 1, 1, 3);
  }
}

using TileFn = void (*)(int, const float*, long long, long long, const float*, int, float*, int, int, bool,
                        const Epilogue*);

template <class Tile, bool Packed, int V, int... I>
TileFn tile_for_rows(int rows, std::integer_sequence<int, I...>) {
  static constexpr TileFn table[] = {&Tile::template tile<I + 1, V, Packed>...};
  return table[rows - 1];
}

// c(rows × cols) = [c +] a · b with the tile instance for `rows` and the registers `cols` needs,
// finished by `finish` (row at the tile's first column) when it is not null.
template <class Tile, bool Packed>
void run_tile(int rows, int kc, const float* a, long long rsa, long long csa, const float* b, int ldb, float* c,
              int ldc, int cols, bool load, const Epilogue* finish) {
  constexpr auto row_counts = std::make_integer_sequence<int, Tile::kTileRows>{};
  const TileFn fn = cols > Tile::kVectorWidth ? tile_for_rows<Tile, Packed, 2>(rows, row_counts)
                                              : tile_for_rows<Tile, Packed, 1>(rows, row_counts);
  fn(kc, a, rsa, csa, b, ldb, c, ldc, cols, load, finish);
}

// The finish of the tiles of one panel: `finish` with its row moved to the panel's first
// column, or null when there is nothing to do.
inline const Epilogue* finish_at(const Epilogue& finish, int j0, Epilogue& moved) {
  if (finish.row == nullptr) return nullptr;
  moved = Epilogue{finish.row + j0, finish.leaky, finish.alpha};
  return &moved;
}

// Panels [first, first + count) of op(b) (k × n), each k rows of kPanelWidth floats.
template <class Tile>
void pack_panels(int k, int n, Operand b, int first, int count, float* packed) {
  constexpr int W = Tile::kPanelWidth;
  for (int panel = first; panel < first + count; ++panel) {
    float* out = packed + at(panel, static_cast<long long>(k) * W);
    const int j0 = panel * W, cols = smaller(W, n - j0);
    if (!b.transposed) {
      // op(b)(p, j) = b[p · stride + j]: each panel row is a stretch of a row of b.
      for (int p = 0; p < k; ++p) {
        const float* row = b.data + at(p, b.stride) + j0;
        float* dst = out + at(p, W);
        if (cols == W) {
          copy_floats<W>(row, dst);
          continue;
        }
        for (int j = 0; j < cols; ++j) dst[j] = row[j];
        for (int j = cols; j < W; ++j) dst[j] = 0.0f;
      }
      continue;
    }
    // op(b)(p, j) = b[j · stride + p]: transposed in blocks of 16 columns × 16 values of k.
    for (int p0 = 0; p0 < k; p0 += 16) {
      const int depth = smaller(16, k - p0);
      for (int h = 0; h < W; h += 16) {
        const int rows = cols - h < 0 ? 0 : smaller(16, cols - h);
        Tile::transpose(b.data + at(j0 + (rows > 0 ? h : 0), b.stride) + p0, b.stride, rows, depth, out + at(p0, W) + h,
                        W, smaller(16, W - h));
      }
    }
  }
}

// The packed tile t of op(a) (m × k) for the block of k-columns starting at p0.
template <class Tile>
float* packed_tile(float* packed, int m, int k, int t, int p0) {
  constexpr int R = Tile::kTileRows;
  const long long tiles = (m + R - 1) / R;
  const int kc = smaller(Tile::kDepth, k - p0);
  return packed + at(p0, tiles * R) + at(t, static_cast<long long>(kc) * R);
}

// pack_tiles for op(a)(i, p) = a[i · stride + p]: transposed 16 values of k at a time, a
// tile's rows read from end to end (in one stream each, which the prefetcher follows from
// memory).
template <class Tile>
void pack_tiles_of_rows(int m, int k, Operand a, int first, int count, float* packed) {
  constexpr int R = Tile::kTileRows;
  for (int t = first; t < first + count; ++t) {
    const int rows = smaller(R, m - t * R);
    const float* src = a.data + at(t * R, a.stride);
    for (int p0 = 0; p0 < k; p0 += Tile::kDepth) {
      const int kc = smaller(Tile::kDepth, k - p0);
      float* out = packed_tile<Tile>(packed, m, k, t, p0);
      for (int q0 = 0; q0 < kc; q0 += 16) {
        Tile::transpose(src + p0 + q0, a.stride, rows, smaller(16, kc - q0), out + q0 * R, R, R);
      }
    }
  }
}

// pack_tiles for op(a)(i, p) = a[p · stride + i]: a tile's k-row q is a stretch of row
// p0 + q of a. The rows of a go outside, so that each is read in one stream across the tiles.
template <class Tile>
void pack_tiles_of_columns(int m, int k, Operand a, int first, int count, float* packed) {
  constexpr int R = Tile::kTileRows;
  const int end = first + count, whole_end = smaller(end, m / R);  // tiles of R rows
  for (int p0 = 0; p0 < k; p0 += Tile::kDepth) {
    const int kc = smaller(Tile::kDepth, k - p0);
    float* block = packed_tile<Tile>(packed, m, k, 0, p0);
    const long long tile_floats = static_cast<long long>(kc) * R;
    for (int q = 0; q < kc; ++q) {
      const float* src = a.data + at(p0 + q, a.stride);
      for (int t = first; t < whole_end; ++t) copy_floats<R>(src + at(t, R), block + at(t, tile_floats) + q * R);
      for (int t = whole_end > first ? whole_end : first; t < end; ++t) {  // the last tile, when short
        float* out = block + at(t, tile_floats) + q * R;
        for (int r = 0; r < m - t * R; ++r) out[r] = src[t * R + r];
      }
    }
  }
}

// Tiles [first, first + count) of op(a) (m × k), for every block of kDepth k-columns;
// rows past m are left unset (a tile of fewer rows never reads them).
template <class Tile>
void pack_tiles(int m, int k, Operand a, int first, int count, float* packed) {
  if (a.transposed) {
    pack_tiles_of_columns<Tile>(m, k, a, first, count, packed);
  } else {
    pack_tiles_of_rows<Tile>(m, k, a, first, count, packed);
  }
}

// Tiles [first_tile, end_tile) × panels [first_panel, end_panel) of c from the packed copies:
// for each block of k-columns, each panel's stretch stays in the first-level cache while
// the tiles pass over it.
template <class Tile>
void multiply(int first_tile, int end_tile, int first_panel, int end_panel, int m, int n, int k,
              const float* packed_a, const float* packed_b, float* c, int ldc, bool accumulate,
              const Epilogue& finish) {
  constexpr int R = Tile::kTileRows, W = Tile::kPanelWidth;
  if (k == 0) {
    if (!accumulate) {
      empty_product(c, ldc, first_tile * R, smaller(m, end_tile * R), first_panel * W, smaller(n, end_panel * W),
                    finish);
    }
    return;
  }
  const long long tiles = (m + R - 1) / R;
  for (int p0 = 0; p0 < k; p0 += Tile::kDepth) {
    const int kc = smaller(Tile::kDepth, k - p0);
    const bool load = accumulate || p0 > 0;  // later k-blocks carry on each element's chain
    const bool last = p0 + kc == k;  // the sums are final: the tiles finish them
    const float* a_block = packed_a + at(p0, tiles * R);
    for (int panel = first_panel; panel < end_panel; ++panel) {
      const float* b = packed_b + at(panel, static_cast<long long>(k) * W) + at(p0, W);
      const int j0 = panel * W, cols = smaller(W, n - j0);
      Epilogue moved;
      const Epilogue* panel_finish = last ? finish_at(finish, j0, moved) : nullptr;
      for (int t = first_tile; t < end_tile; ++t) {
        if (t + 1 < end_tile) prefetch_tile<R, W>(c + at((t + 1) * R, ldc) + j0, ldc);
        run_tile<Tile, true>(smaller(R, m - t * R), kc, a_block + at(t, static_cast<long long>(kc) * R), 1, R, b, W,
                             c + at(t * R, ldc) + j0, ldc, cols, load, panel_finish);
      }
    }
  }
}

// Where one panel of op(b) is read from: b(p, j0 + j) at data[p · stride + j].
struct PanelView {
  const float* data;
  int stride;
};

// The rows of m read in place, tile by tile: shared as evenly as the tiles' count,
// ceil(m / R), allows, the first m mod that count tiles taking one more. A tile of few rows
// keeps few chains of multiply-adds going, too few to hide their latency (16 rows as 6, 6
// and 4 left the last tile 8 chains on AVX2; as 6, 5 and 5, tiny's epoch took 4% less on
// Zen 3).
template <int R>
struct EvenTileRows {
  explicit EvenTileRows(int m) : base(m / tile_count(m)), extra(m % tile_count(m)) {}
  static int tile_count(int m) { return m > 0 ? (m + R - 1) / R : 1; }
  // Tile t's first row and its count of rows.
  int first(int t) const { return t * base + smaller(t, extra); }
  int rows(int t) const { return base + (t < extra ? 1 : 0); }
  int base, extra;
};

// Tiles [first_tile, end_tile) × panels [first_panel, end_panel) of c with op(a) read where
// it is and each panel where panel_of(panel) says, the whole of k in one pass per tile.
template <class Tile, class PanelOf>
void multiply_unpacked_a(int first_tile, int end_tile, int first_panel, int end_panel, int m, int n, int k, Operand a,
                         PanelOf panel_of, float* c, int ldc, bool accumulate, const Epilogue& finish) {
  constexpr int R = Tile::kTileRows, W = Tile::kPanelWidth;
  if (k == 0) {
    if (!accumulate) {
      empty_product(c, ldc, first_tile * R, smaller(m, end_tile * R), first_panel * W, smaller(n, end_panel * W),
                    finish);
    }
    return;
  }
  const long long rsa = a.transposed ? 1 : a.stride, csa = a.transposed ? a.stride : 1;
  const EvenTileRows<R> tile_rows(m);
  for (int panel = first_panel; panel < end_panel; ++panel) {
    const PanelView b = panel_of(panel);
    const int j0 = panel * W, cols = smaller(W, n - j0);
    Epilogue moved;
    const Epilogue* panel_finish = finish_at(finish, j0, moved);
    for (int t = first_tile; t < end_tile; ++t) {
      const int first = tile_rows.first(t);
      run_tile<Tile, false>(tile_rows.rows(t), k, a.data + at(first, rsa), rsa, csa, b.data, b.stride,
                            c + at(first, ldc) + j0, ldc, cols, accumulate, panel_finish);
    }
  }
}

// Whether a product is one column stored as a vector: then a tile with kColumns takes its
// rows as the lanes of its registers (column) rather than using one lane in each.
template <class Tile>
bool as_column(int n, int ldc, int k) {
  return Tile::kColumns && n == 1 && ldc == 1 && k > 0;
}

// Tiles [first_tile, end_tile) × panels [first_panel, end_panel) of c from both operands read
// where they are (b not transposed).
template <class Tile>
void multiply_in_place(int first_tile, int end_tile, int first_panel, int end_panel, int m, int n, int k, Operand a,
                       Operand b, float* c, int ldc, bool accumulate, const Epilogue& finish) {
  constexpr int W = Tile::kPanelWidth;
  if (as_column<Tile>(n, ldc, k)) {
    const int first = first_tile * Tile::kTileRows, end = smaller(m, end_tile * Tile::kTileRows);
    if (first_panel < end_panel && first < end) {
      Tile::column(end - first, k, a, first, b.data, b.stride, c + first, accumulate, finish);
    }
    return;
  }
  auto in_place = [&](int panel) { return PanelView{b.data + panel * W, b.stride}; };
  multiply_unpacked_a<Tile>(first_tile, end_tile, first_panel, end_panel, m, n, k, a, in_place, c, ldc, accumulate,
                            finish);
}

// Whether a tile has rows_by_panels<R, P>(k, a, rsa, csa, b, panel_stride, c, ldc, load,
// finish): c(R × P · kPanelWidth) = [c +] a · b for R ≤ 3 rows and P whole packed panels at
// b + i · panel_stride, each element one fma chain in order as in tile, so that a product of
// one to three rows has enough chains at once to hide the latency of its multiply-adds.
template <class Tile, class = void>
struct HasRowsByPanels {
  static constexpr bool value = false;
};
template <class Tile>
struct HasRowsByPanels<Tile, decltype(void(Tile::kRowsByPanels))> {
  static constexpr bool value = Tile::kRowsByPanels;
};

// Panels [first_panel, end_panel) of the R rows of c (m = R) by packed panels, P
// whole panels at a time; returns the first panel it left (the last, partial one and those
// fewer than P at the end).
template <class Tile, int R, int P>
int rows_by_panel_groups(int first_panel, int end_panel, int n, int k, Operand a, const float* packed_b, float* c,
                         int ldc, bool accumulate, const Epilogue& finish) {
  constexpr int W = Tile::kPanelWidth;
  const long long rsa = a.transposed ? 1 : a.stride, csa = a.transposed ? a.stride : 1;
  const int whole_end = smaller(end_panel, n / W);
  int panel = first_panel;
  for (; panel + P <= whole_end; panel += P) {
    Epilogue moved;
    Tile::template rows_by_panels<R, P>(k, a.data, rsa, csa, packed_b + at(panel, static_cast<long long>(k) * W),
                                        static_cast<long long>(k) * W, c + panel * W, ldc, accumulate,
                                        finish_at(finish, panel * W, moved));
  }
  return panel;
}

// The R rows of c from row `first` on by the whole packed panels [first_panel, end_panel): P
// panels at a time, then the rest one at a time.
template <class Tile, int R, int P>
void row_chunk_by_panels(int first, int first_panel, int end_panel, int k, Operand a, const float* packed_b, float* c,
                         int ldc, bool accumulate, const Epilogue& finish) {
  const long long rsa = a.transposed ? 1 : a.stride;
  Operand rows = a;
  rows.data = a.data + at(first, rsa);
  float* c_rows = c + at(first, ldc);
  const int n = end_panel * Tile::kPanelWidth;
  const int panel = rows_by_panel_groups<Tile, R, P>(first_panel, end_panel, n, k, rows, packed_b, c_rows, ldc,
                                                     accumulate, finish);
  rows_by_panel_groups<Tile, R, 1>(panel, end_panel, n, k, rows, packed_b, c_rows, ldc, accumulate, finish);
}

// The rows [0, kTileRows) of c by the whole packed panels [first_panel, end_panel), one tile a
// panel.
template <class Tile>
void tile_rows_by_panels(int first_panel, int end_panel, int k, Operand a, const float* packed_b, float* c, int ldc,
                         bool accumulate, const Epilogue& finish) {
  constexpr int R = Tile::kTileRows, W = Tile::kPanelWidth;
  const long long rsa = a.transposed ? 1 : a.stride, csa = a.transposed ? a.stride : 1;
  for (int panel = first_panel; panel < end_panel; ++panel) {
    Epilogue moved;
    run_tile<Tile, false>(R, k, a.data, rsa, csa, packed_b + at(panel, static_cast<long long>(k) * W), W,
                          c + panel * W, ldc, W, accumulate, finish_at(finish, panel * W, moved));
  }
}

// Whether rows_by_split_chunks takes a product of m rows: two to four rows (a tile of them
// holds 4 to 8 chains of multiply-adds, too few to hide their latency), or up to eight rows
// when they are more than one tile (two tiles would read every panel twice, the second of
// them short).
template <class Tile>
constexpr bool takes_split_chunks(int m) {
  return m >= 2 && m <= 8 && (m <= 4 || m > Tile::kTileRows);
}

// Rows [0, m) of c (takes_split_chunks(m)) by the whole panels in [first_panel, end_panel): one
// tile and two rows more as the tile and a chunk of 2 rows by 3 panels, other row counts as
// chunks of 3 rows by 2 panels and of 2 rows by 3 panels (12 chains of multiply-adds each). Six
// panels at a time for every pass, so that the panels the first reads are still in the
// second-level cache for the next. Returns the first panel it left (the last, partial one and
// those after it).
template <class Tile>
int rows_by_split_chunks(int first_panel, int end_panel, int m, int n, int k, Operand a, const float* packed_b,
                         float* c, int ldc, bool accumulate, const Epilogue& finish) {
  constexpr int W = Tile::kPanelWidth, R = Tile::kTileRows, kGroup = 6;
  const int whole_end = smaller(end_panel, n / W);
  if (whole_end <= first_panel) return first_panel;
  const bool tile = m == R + 2;
  const int first = tile ? R : 0, threes = tile ? 0 : m % 2, twos = (m - first - 3 * threes) / 2;
  auto passes = [&](int from, int to) {
    if (tile) tile_rows_by_panels<Tile>(from, to, k, a, packed_b, c, ldc, accumulate, finish);
    if (threes) row_chunk_by_panels<Tile, 3, 2>(first, from, to, k, a, packed_b, c, ldc, accumulate, finish);
    for (int i = 0; i < twos; ++i) {
      row_chunk_by_panels<Tile, 2, 3>(first + 3 * threes + 2 * i, from, to, k, a, packed_b, c, ldc, accumulate,
                                      finish);
    }
  };
  for (int panel = first_panel; panel < whole_end; panel += kGroup) passes(panel, smaller(panel + kGroup, whole_end));
  return whole_end;
}

// Tiles [first_tile, end_tile) × panels [first_panel, end_panel) of c with op(a) read where
// it is and op(b) from its packed panels.
template <class Tile>
void multiply_packed_b(int first_tile, int end_tile, int first_panel, int end_panel, int m, int n, int k, Operand a,
                       const float* packed_b, float* c, int ldc, bool accumulate, const Epilogue& finish) {
  constexpr int W = Tile::kPanelWidth, R = Tile::kTileRows;
  if constexpr (HasRowsByPanels<Tile>::value) {
    // One row: four panels at a time; a few rows more than a tile holds chains for: chunks.
    if (k > 0 && first_tile == 0 && end_tile == (m + R - 1) / R) {
      if (m == 1) {
        first_panel =
            rows_by_panel_groups<Tile, 1, 4>(first_panel, end_panel, n, k, a, packed_b, c, ldc, accumulate, finish);
      } else if (takes_split_chunks<Tile>(m)) {
        first_panel =
            rows_by_split_chunks<Tile>(first_panel, end_panel, m, n, k, a, packed_b, c, ldc, accumulate, finish);
      }
    }
  }
  auto from_packed = [&](int panel) { return PanelView{packed_b + at(panel, static_cast<long long>(k) * W), W}; };
  multiply_unpacked_a<Tile>(first_tile, end_tile, first_panel, end_panel, m, n, k, a, from_packed, c, ldc, accumulate,
                            finish);
}

// The whole of a small product without packing op(a), and without packing op(b) unless it
// is transposed: the operands are read where they are (they sit in the cache anyway), so
// a product of a few thousand multiply-adds costs little more than its arithmetic.
template <class Tile>
void multiply_small(int m, int n, int k, Operand a, Operand b, float* c, int ldc, bool accumulate,
                    const Epilogue& finish) {
  constexpr int R = Tile::kTileRows, W = Tile::kPanelWidth;
  const int tiles = (m + R - 1) / R, panels = (n + W - 1) / W;
  if (as_column<Tile>(n, ldc, k)) {
    Tile::column(m, k, a, 0, b.data, b.transposed ? 1 : b.stride, c, accumulate, finish);
    return;
  }
  if (!b.transposed) {
    multiply_in_place<Tile>(0, tiles, 0, panels, m, n, k, a, b, c, ldc, accumulate, finish);
    return;
  }
  float* packed = thread_workspace(0, static_cast<std::size_t>(panels) * k * W);
  if (k > 0) pack_panels<Tile>(k, n, b, 0, panels, packed);
  auto from_packed = [&](int panel) { return PanelView{packed + at(panel, static_cast<long long>(k) * W), W}; };
  multiply_unpacked_a<Tile>(0, tiles, 0, panels, m, n, k, a, from_packed, c, ldc, accumulate, finish);
}

// The kernel record's multiplies. Each does its product; with a mask (Epilogue::masks) it
// then passes the block it wrote through the mask once, while that block is still in this
// core's caches. The tiles themselves only ever finish with a row, so the mask adds nothing
// to the paths of the products without one (a check at each tile cost tiny's epoch 2%).
constexpr Epilogue kStoredAsIs{};

// What the tiles finish with: `finish`, or nothing when it is a mask.
inline const Epilogue& tile_finish(const Epilogue& finish) { return finish.masks ? kStoredAsIs : finish; }

// Rows [first, end) × panels [first_panel, end_panel) of c (n columns) through the mask.
template <class Tile>
void mask_panels(const Epilogue& finish, float* c, int ldc, int first, int end, int first_panel, int end_panel,
                 int n) {
  constexpr int W = Tile::kPanelWidth;
  const int j0 = first_panel * W, j1 = smaller(n, end_panel * W);
  if (first < end && j0 < j1) mask_block(finish, c + at(first, ldc) + j0, ldc, end - first, j1 - j0);
}

// Tiles from packed copies, and one-column products, hold R rows each.
template <class Tile>
void multiply_entry(int first_tile, int end_tile, int first_panel, int end_panel, int m, int n, int k,
                    const float* packed_a, const float* packed_b, float* c, int ldc, bool accumulate,
                    const Epilogue& finish) {
  constexpr int R = Tile::kTileRows;
  multiply<Tile>(first_tile, end_tile, first_panel, end_panel, m, n, k, packed_a, packed_b, c, ldc, accumulate,
                 tile_finish(finish));
  if (!finish.masks) return;
  mask_panels<Tile>(finish, c, ldc, first_tile * R, smaller(m, end_tile * R), first_panel, end_panel, n);
}

// Tiles of op(a) read in place hold the rows EvenTileRows gives them.
template <class Tile>
void multiply_in_place_entry(int first_tile, int end_tile, int first_panel, int end_panel, int m, int n, int k,
                             Operand a, Operand b, float* c, int ldc, bool accumulate, const Epilogue& finish) {
  constexpr int R = Tile::kTileRows;
  multiply_in_place<Tile>(first_tile, end_tile, first_panel, end_panel, m, n, k, a, b, c, ldc, accumulate,
                          tile_finish(finish));
  if (!finish.masks) return;
  const EvenTileRows<R> rows(m);
  const bool column = as_column<Tile>(n, ldc, k);
  const int first = column ? first_tile * R : rows.first(first_tile);
  const int end = column ? smaller(m, end_tile * R) : rows.first(end_tile);
  mask_panels<Tile>(finish, c, ldc, first, end, first_panel, end_panel, n);
}

// Tiles of op(a) read in place against packed panels hold the rows EvenTileRows gives them.
template <class Tile>
void multiply_packed_b_entry(int first_tile, int end_tile, int first_panel, int end_panel, int m, int n, int k,
                             Operand a, const float* packed_b, float* c, int ldc, bool accumulate,
                             const Epilogue& finish) {
  multiply_packed_b<Tile>(first_tile, end_tile, first_panel, end_panel, m, n, k, a, packed_b, c, ldc, accumulate,
                          tile_finish(finish));
  if (!finish.masks) return;
  const EvenTileRows<Tile::kTileRows> rows(m);
  mask_panels<Tile>(finish, c, ldc, rows.first(first_tile), rows.first(end_tile), first_panel, end_panel, n);
}

// A small product is one call: its mask covers the whole m × n block.
template <class Tile>
void multiply_small_entry(int m, int n, int k, Operand a, Operand b, float* c, int ldc, bool accumulate,
                          const Epilogue& finish) {
  multiply_small<Tile>(m, n, k, a, b, c, ldc, accumulate, tile_finish(finish));
  if (finish.masks && m > 0 && n > 0) mask_block(finish, c, ldc, m, n);
}

// The kernel record of a tile.
template <class Tile>
GemmKernel kernel_of(Capability capability) {
  return GemmKernel{capability,
                    Tile::kTileRows,
                    Tile::kPanelWidth,
                    &pack_panels<Tile>,
                    &pack_tiles<Tile>,
                    &multiply_entry<Tile>,
                    &multiply_in_place_entry<Tile>,
                    &multiply_packed_b_entry<Tile>,
                    &multiply_small_entry<Tile>};
}

}  // namespace
}  // namespace talvex::core::kernels
