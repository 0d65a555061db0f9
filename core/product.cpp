#include "core/product.hpp"

#include <algorithm>
#include <cassert>

#include "core/parallel.hpp"

namespace talvex::core {

namespace {

// A piece does at least this many floating-point operations: sharing less costs more in
// hand-over than it saves.
constexpr double kPieceFlops = 5.0e5;
// At most this many pieces of a product: enough for 16 threads to take several each.
constexpr int kMostPieces = 64;
// A row block has at most about this many rows, so that its packed rows for one k-block
// stay in the second-level cache while the panels pass.
constexpr int kBlockRows = 256;
// Products of at most this many multiply-adds, with operands this small, read them in place.
constexpr double kSmallMultiplyAdds = 1 << 19;
constexpr double kSmallOperand = 1 << 14;
// Packing is shared out when the packed copies have at least this many floats, in runs
// of at least this many.
constexpr double kPackFloatsPerTask = 1 << 13;
constexpr int kMostPackPieces = 16;

int ceil_div(long long a, long long b) { return static_cast<int>((a + b - 1) / b); }

// Runs of a packing: enough to share `floats`, at most one per unit.
int pack_pieces(double floats, int units) {
  const int wanted = static_cast<int>(std::min<double>(kMostPackPieces, floats / kPackFloatsPerTask));
  return std::max(1, std::min(wanted, units));
}

// The innermost kept panels living on this thread.
thread_local KeptPanels* current_kept = nullptr;

// A product by kept panels reads op(a) in place when it has at most this many floats.
constexpr double kInPlaceFloats = 1 << 18;
// Products whose pieces pack panels of their own read op(a) in place when it has at most
// this many floats (on one thread; shared out, see own_panels_row_floats), since every piece
// reads all of it: it stays in the second-level cache (512 KiB a core on Zen 3).
constexpr double kOwnPanelsRowFloats = 1 << 17;
// Products shared out with both operands read in place: op(b) has at most this many floats.
constexpr double kInPlaceSmallFloats = 1 << 16;
// A product of one row block by kept panels is shared out in pieces of at least this many
// floats of panels each.
constexpr double kKeptFloatsPerPiece = 1 << 14;
// Depth of a chunk of a product too large to pack whole (a multiple of every kernel's depth).
constexpr int kChunkDepth = 4096;

// A transposed operand whose op() is one column (op(x)(i, 0) = x[i]), or one row of
// consecutive floats (op(x)(0, j) = x[j] at stride 1), as the same elements untransposed:
// the product reads them in place instead of packing a transposed copy first (the output
// layer of a net with one output takes dy · Wᵀ with k = 1 every batch). Each element's chain
// of multiply-adds is the same either way.
kernels::Operand untransposed_when_vector(const kernels::Operand& x, int rows, int cols) {
  if (!x.transposed) return x;
  if (cols == 1) return kernels::Operand{x.data, 1, false};
  if (rows == 1 && x.stride == 1) return kernels::Operand{x.data, cols, false};
  return x;
}

// op(x) of a row-major operand from element (row, col) of op(x) on.
kernels::Operand offset(const kernels::Operand& x, int row, int col) {
  const long long at = x.transposed ? static_cast<long long>(col) * x.stride + row
                                    : static_cast<long long>(row) * x.stride + col;
  return kernels::Operand{x.data + at, x.stride, x.transposed};
}

}  // namespace

KeptPanels::KeptPanels(const kernels::Operand& b, int k, int n, kernels::Capability capability, const float* panels)
    : b_(b), k_(k), n_(n), capability_(capability), panels_(panels), outer_(current_kept) {
  current_kept = this;
}

KeptPanels::~KeptPanels() { current_kept = outer_; }

const float* KeptPanels::find(const kernels::Operand& b, int k, int n, const kernels::GemmKernel& kernel) {
  for (const KeptPanels* s = current_kept; s != nullptr; s = s->outer_) {
    if (s->b_.data == b.data && s->b_.stride == b.stride && s->b_.transposed == b.transposed && s->k_ == k &&
        s->n_ == n && s->capability_ == kernel.capability) {
      return s->panels_;
    }
  }
  return nullptr;
}

ProductCut product_cut(int m, int n, int k, const kernels::GemmKernel& kernel) {
  const int tiles = std::max(1, kernels::tile_count(m, kernel)), panels = std::max(1, kernels::panel_count(n, kernel));
  const double flops = 2.0 * m * static_cast<double>(n) * k;
  const int wanted = static_cast<int>(std::min<double>(kMostPieces, flops / kPieceFlops));
  ProductCut cut{1, 1, 1, tiles, 1, panels};
  if (wanted <= 1) return cut;
  cut.pack_a_pieces = pack_pieces(static_cast<double>(kernels::packed_a_size(m, k, kernel)), tiles);
  cut.pack_b_pieces = pack_pieces(static_cast<double>(kernels::packed_b_size(k, n, kernel)), panels);
  // Row blocks as large as the cache allows, then columns until there are enough pieces;
  // rows again when the columns run out.
  const int tiles_per_block = std::max(1, kBlockRows / kernel.tile_rows);
  int tile_blocks = ceil_div(tiles, tiles_per_block);
  const int panel_blocks = std::min(panels, ceil_div(wanted, tile_blocks));
  tile_blocks = std::min(tiles, std::max(tile_blocks, ceil_div(wanted, panel_blocks)));
  cut.tile_step = ceil_div(tiles, tile_blocks);
  cut.tile_blocks = ceil_div(tiles, cut.tile_step);
  cut.panel_step = ceil_div(panels, panel_blocks);
  cut.panel_blocks = ceil_div(panels, cut.panel_step);
  return cut;
}

Home home_operand(const ProductCut& cut, int m, int n, int k, bool packs_b, int threads,
                  const kernels::GemmKernel& kernel) {
  const int runners = std::min(threads, cut.pieces());
  const bool b_is_larger = packs_b && kernels::packed_b_size(k, n, kernel) >= kernels::packed_a_size(m, k, kernel);
  const int blocks = b_is_larger ? cut.panel_blocks : cut.tile_blocks;
  const int most = PreparedOnce::kMostBlocks;
  if (runners <= 1 || blocks < runners || cut.tile_blocks > most || cut.panel_blocks > most) return Home::none;
  return b_is_larger ? Home::b : Home::a;
}

// When its result is one panel wide, every row of op(a) is read once, so packing it would
// only add a pass; the panel itself is a stretch of each row of b unless b is transposed.
bool reads_in_place(int n, bool transpose_a, bool transpose_b, const kernels::GemmKernel& kernel) {
  return !transpose_a && !transpose_b && kernels::panel_count(n, kernel) == 1;
}

bool reads_kept_panels(int k, int n, const kernels::GemmKernel& kernel) {
  return k > 0 && !reads_in_place(n, false, false, kernel);
}

ProductPiece product_piece(const ProductCut& cut, int t, int tiles, int panels) {
  const int first_tile = (t / cut.panel_blocks) * cut.tile_step;
  const int first_panel = (t % cut.panel_blocks) * cut.panel_step;
  return {first_tile, std::min(first_tile + cut.tile_step, tiles), first_panel,
          std::min(first_panel + cut.panel_step, panels)};
}

namespace {

// product_block by panels of op(b) packed earlier, with op(a) read where it is, the whole
// depth in one pass per tile (faster here than packing it, while op(a) stays in the
// second-level cache). A product of one row block is bound by reading the panels: it is cut
// by panels alone, so that each thread reads its share once, into more pieces than the
// arithmetic asks for when there are panels enough to pay for the hand-over, and a few
// pieces a thread at most.
void product_by_kept_panels(const kernels::GemmKernel& kernel, const ProductCut& cut, const kernels::Operand& left,
                            const float* kept_b, int m, int n, int k, float* c, int ldc, bool accumulate,
                            const kernels::Epilogue& finish) {
  const int tiles = kernels::tile_count(m, kernel), panels = kernels::panel_count(n, kernel);
  const int threads = threads_for_tasks();
  ProductCut kept_cut = cut;
  if (cut.tile_blocks == 1) {
    const double floats = static_cast<double>(kernels::packed_b_size(k, n, kernel));
    const double wanted = std::min<double>(2.0 * threads, std::max<double>(cut.pieces(), floats / kKeptFloatsPerPiece));
    const int step = ceil_div(panels, std::max(1, std::min(static_cast<int>(wanted), panels)));
    kept_cut = ProductCut{1, 1, 1, tiles, ceil_div(panels, step), step};
  }
  if (threads <= 1 || kept_cut.pieces() == 1) {
    kernel.multiply_packed_b(0, tiles, 0, panels, m, n, k, left, kept_b, c, ldc, accumulate, finish);
    return;
  }
  auto piece = [&](int t) {
    const ProductPiece p = product_piece(kept_cut, t, tiles, panels);
    kernel.multiply_packed_b(p.first_tile, p.end_tile, p.first_panel, p.end_panel, m, n, k, left, kept_b, c, ldc,
                             accumulate, finish);
  };
  parallel_runs(kept_cut.pieces(), piece);
}

// The most floats of op(a) that owns_panels reads in place: kOwnPanelsRowFloats on one thread;
// shared out, as many as fill a core's second-level cache, up to kInPlaceFloats. Packing
// op(a) there means every piece reading rows that other cores packed: with a 1 MiB cache
// (Zen 5), wide's 256-row products read in place took its epoch on 8 threads from 40.6 to
// 37.2 ms; with 512 KiB (Zen 3) they were slower read in place.
double own_panels_row_floats(int threads) {
  if (threads == 1) return kOwnPanelsRowFloats;
  const double cache_floats = static_cast<double>(kernels::second_level_cache_bytes()) / sizeof(float);
  return std::clamp(cache_floats, kOwnPanelsRowFloats, kInPlaceFloats);
}

// Whether a product, on one thread or shared out, has op(b) the larger operand and op(a)
// small enough to be read in place: then each piece packs panels of its own and multiplies
// every row by them (product_by_own_panels). On one thread this skips packing op(a), which
// the panels' pass reads from the second-level cache anyway: mnist's epoch took 2.5% less on
// a Zen 5 core (2% with the AVX2 kernels). Shared out, no piece waits for or reads what
// another core packed: with 2 to 5 threads, where mnist's products have as many row blocks
// as threads or more, its epoch took 5-26% less than with the rows packed in blocks and the
// panels at home.
bool owns_panels(const kernels::GemmKernel& kernel, const ProductCut& cut, int m, int n, int k, int threads) {
  return (threads == 1 || cut.pieces() > 1) &&
         kernels::packed_b_size(k, n, kernel) >= kernels::packed_a_size(m, k, kernel) &&
         static_cast<double>(m) * k <= own_panels_row_floats(threads);
}

// Whether a product reads both operands where they are, on one thread or shared out: op(b)
// not transposed and small enough to stay in the second-level cache while the rows pass, and
// op(a) no larger than owns_panels reads in place, or, when no thread can have a block of its
// own (Home::none), up to kInPlaceFloats. Packing them would add a pass over each to a
// product that reads both from the cache anyway (mnist's xᵀ·dy and h1·W2 products: its epoch
// took 4.5% less on one Zen 5 core, 3% with the AVX2 kernels, 2.5% on two cores), and shared
// out it would leave every piece reading what other cores have just packed.
bool reads_both_in_place(const kernels::Operand& right, const ProductCut& cut, Home home, int m, int n, int k,
                         int threads) {
  if (right.transposed || static_cast<double>(k) * n > kInPlaceSmallFloats) return false;
  const bool shared_without_home = home == Home::none && threads > 1 && cut.pieces() > 1;
  return static_cast<double>(m) * k <= (shared_without_home ? kInPlaceFloats : kOwnPanelsRowFloats);
}

// The pieces of `cut` with both operands read where they are (op(b) not transposed), each
// thread taking a run of neighbouring pieces.
void multiply_in_place_pieces(const kernels::GemmKernel& kernel, const ProductCut& cut, const kernels::Operand& left,
                              const kernels::Operand& right, int m, int n, int k, float* c, int ldc, bool accumulate,
                              const kernels::Epilogue& finish) {
  const int tiles = kernels::tile_count(m, kernel), panels = kernels::panel_count(n, kernel);
  auto piece = [&](int t) {
    const ProductPiece p = product_piece(cut, t, tiles, panels);
    kernel.multiply_in_place(p.first_tile, p.end_tile, p.first_panel, p.end_panel, m, n, k, left, right, c, ldc,
                             accumulate, finish);
  };
  parallel_runs(cut.pieces(), piece);
}

// How product_by_own_panels shares a product out: runs of `step` panels (`groups` runs) for
// each of `parts` parts of the rows, for about per_thread pieces a thread.
struct OwnPanelsCut {
  int step, groups, parts;
};

OwnPanelsCut own_panels_cut(int tiles, int panels, int threads, int per_thread, int affordable) {
  OwnPanelsCut cut;
  cut.step = ceil_div(panels, std::min(panels, per_thread * threads));
  cut.groups = ceil_div(panels, cut.step);
  cut.parts = std::max(1, std::min({tiles, ceil_div(per_thread * threads, cut.groups), affordable}));
  return cut;
}

// product_block for owns_panels: about two pieces a thread, each a run of panels that it
// packs and then multiplies rows of op(a), read where they are, by. No piece waits for
// another's packing, and each core reads the panels it has just written (packing the rows
// first and sharing the panels instead left most threads waiting on the packing, then
// reading what other cores had written). With fewer panels than that, the rows are split
// too, each part of the rows packing its own copy of the panels (mnist's 16 panels on 15
// threads would otherwise leave one thread two pieces and the others one). With no more
// panels than threads, one piece a thread: a panel a piece, the rows split only as far as
// that needs, since every copy of a panel reads the weights again (mnist's 8 panels on 8
// Zen 5 threads as 8 pieces rather than 16: its epoch 57.7-57.9 -> 52.2-55.5 ms; on 15
// threads as 16 rather than 32: 52.1-55.1 -> 49.7-50.5). Shared out, the runs are as short
// as four pieces a thread make them when that splits the rows no further, so that the
// threads end together (wide's 32 panels on 8 Zen 5 threads as 32 pieces rather than 16:
// its epoch 34.7-35.3 -> 33.9-34.8 ms; on 15 as 64 rather than 32, 28.5-28.6 -> 26.0-26.3;
// mnist's, which four pieces a thread would split further, unchanged).
void product_by_own_panels(const kernels::GemmKernel& kernel, const kernels::Operand& left,
                           const kernels::Operand& right, int m, int n, int k, float* c, int ldc, bool accumulate,
                           const kernels::Epilogue& finish, int threads) {
  const int tiles = kernels::tile_count(m, kernel), panels = kernels::panel_count(n, kernel);
  const std::size_t copy = kernels::packed_b_size(k, n, kernel);
  // The copies together stay within what one packed operand may take.
  const int affordable = static_cast<int>(std::max<std::size_t>(1, kMostPackedFloats / std::max<std::size_t>(copy, 1)));
  OwnPanelsCut cut = own_panels_cut(tiles, panels, threads, panels <= threads ? 1 : 2, affordable);
  if (threads > 1 && panels > threads) {
    const OwnPanelsCut finer = own_panels_cut(tiles, panels, threads, 4, affordable);
    if (finer.parts == cut.parts) cut = finer;
  }
  const int step = cut.step, groups = cut.groups, parts = cut.parts;
  float* packed_b = kernels::thread_workspace(0, copy * static_cast<std::size_t>(parts));
  // Pieces by part of the rows, then by run of panels: neighbouring pieces, which one thread
  // takes in turn, share the part's rows.
  auto piece = [&](int t) {
    const int part = t / groups, first = (t % groups) * step, end = std::min(panels, first + step);
    float* own = packed_b + copy * static_cast<std::size_t>(part);
    kernel.pack_panels(k, n, right, first, end - first, own);
    kernel.multiply_packed_b(tiles * part / parts, tiles * (part + 1) / parts, first, end, m, n, k, left, own, c, ldc,
                             accumulate, finish);
  };
  parallel_runs(groups * parts, piece);
}

// Whether a product is small enough to be done whole on the calling thread, its operands
// read where they are (multiply_small).
bool is_small(int m, int n, int k) {
  return static_cast<double>(m) * n * k <= kSmallMultiplyAdds && static_cast<double>(m) * k <= kSmallOperand &&
         static_cast<double>(k) * n <= kSmallOperand;
}

// c (m × n, row stride ldc) = op(a) · op(b), or c + op(a) · op(b) when `accumulate`, then
// finished by `finish`: one product (or one chunk of one) shared over the pool.
void product_block(const kernels::GemmKernel& kernel, const kernels::Operand& left, const kernels::Operand& right,
                   int m, int n, int k, float* c, int ldc, bool accumulate, const kernels::Epilogue& finish) {
  if (is_small(m, n, k)) {
    kernel.multiply_small(m, n, k, left, right, c, ldc, accumulate, finish);
    return;
  }
  const ProductCut cut = product_cut(m, n, k, kernel);
  const int tiles = kernels::tile_count(m, kernel), panels = kernels::panel_count(n, kernel);
  if (reads_in_place(n, left.transposed, right.transposed, kernel)) {
    multiply_in_place_pieces(kernel, cut, left, right, m, n, k, c, ldc, accumulate, finish);
    return;
  }
  // Panels kept from an earlier product by the same operand.
  const float* kept_b = KeptPanels::find(right, k, n, kernel);
  if (kept_b != nullptr && static_cast<double>(m) * k <= kInPlaceFloats) {
    product_by_kept_panels(kernel, cut, left, kept_b, m, n, k, c, ldc, accumulate, finish);
    return;
  }
  const int threads = threads_for_tasks();
  // How the pieces would share the packing (below); without a home, small operands are read
  // in place instead.
  const Home home = home_operand(cut, m, n, k, kept_b == nullptr, threads, kernel);
  if (kept_b == nullptr && reads_both_in_place(right, cut, home, m, n, k, threads)) {
    if (threads > 1 && cut.pieces() > 1) {
      multiply_in_place_pieces(kernel, cut, left, right, m, n, k, c, ldc, accumulate, finish);
    } else {
      kernel.multiply_in_place(0, tiles, 0, panels, m, n, k, left, right, c, ldc, accumulate, finish);
    }
    return;
  }
  if (kept_b == nullptr && owns_panels(kernel, cut, m, n, k, threads)) {
    product_by_own_panels(kernel, left, right, m, n, k, c, ldc, accumulate, finish, threads);
    return;
  }
  // Each operand is packed once for every piece. Unless the product is too small to give
  // every thread a block of its larger operand, the pieces pack the blocks they read as they
  // come to them, the first piece to need a block packing it, and each thread takes the
  // pieces of a run of blocks of the larger operand: most of what a core reads it packed
  // itself (handing freshly written data from one core to the other costs more here than
  // packing it). Otherwise both operands are packed first, shared out.
  float* own_b = kept_b != nullptr ? nullptr : kernels::thread_workspace(0, kernels::packed_b_size(k, n, kernel));
  const float* packed_b = kept_b != nullptr ? kept_b : own_b;
  float* packed_a = kernels::thread_workspace(1, kernels::packed_a_size(m, k, kernel));
  if (cut.pieces() == 1) {
    kernel.pack_tiles(m, k, left, 0, tiles, packed_a);
    if (own_b != nullptr) kernel.pack_panels(k, n, right, 0, panels, own_b);
    kernel.multiply(0, tiles, 0, panels, m, n, k, packed_a, packed_b, c, ldc, accumulate, finish);
    return;
  }
  // With panels at home and fewer row blocks than threads, most threads would wait for one
  // to pack a row block that every piece of theirs reads: op(a) is packed first, shared out.
  const bool a_first = home == Home::none || (home == Home::b && cut.tile_blocks < threads);
  const bool b_first = home == Home::none && own_b != nullptr;
  if (a_first) {
    const int a_step = ceil_div(tiles, cut.pack_a_pieces), b_step = ceil_div(panels, cut.pack_b_pieces);
    const int a_tasks = ceil_div(tiles, a_step), b_tasks = b_first ? ceil_div(panels, b_step) : 0;
    auto pack = [&](int t) {
      if (t < a_tasks) {
        kernel.pack_tiles(m, k, left, t * a_step, std::min(a_step, tiles - t * a_step), packed_a);
      } else {
        const int first = (t - a_tasks) * b_step;
        kernel.pack_panels(k, n, right, first, std::min(b_step, panels - first), own_b);
      }
    };
    parallel_tasks(a_tasks + b_tasks, pack);
  }
  const bool lazy_a = !a_first, lazy_b = home != Home::none && own_b != nullptr, home_is_b = home == Home::b;
  PreparedOnce a_blocks(lazy_a ? cut.tile_blocks : 0), b_blocks(lazy_b ? cut.panel_blocks : 0);
  const int home_blocks = home_is_b ? cut.panel_blocks : cut.tile_blocks;
  const int per_block = home_is_b ? cut.tile_blocks : cut.panel_blocks;
  auto piece = [&](int item) {
    // The pieces of one block of the home operand (a row block when there is none) follow
    // each other; the runs of blocks the threads start on begin at different blocks of the
    // other operand, so that the threads do not all wait for the same one to be packed.
    const int block = item / per_block;
    const int other = (item % per_block + block * per_block / home_blocks) % per_block;
    const int tile_block = home_is_b ? other : block, panel_block = home_is_b ? block : other;
    const ProductPiece p = product_piece(cut, tile_block * cut.panel_blocks + panel_block, tiles, panels);
    if (lazy_a) {
      a_blocks.ensure(tile_block, [&] {
        kernel.pack_tiles(m, k, left, p.first_tile, p.end_tile - p.first_tile, packed_a);
      });
    }
    if (lazy_b) {
      b_blocks.ensure(panel_block, [&] {
        kernel.pack_panels(k, n, right, p.first_panel, p.end_panel - p.first_panel, own_b);
      });
    }
    kernel.multiply(p.first_tile, p.end_tile, p.first_panel, p.end_panel, m, n, k, packed_a, packed_b, c, ldc,
                    accumulate, finish);
  };
  parallel_runs(cut.pieces(), piece);
}

// Whether packing the operands of a product whole would take more than kMostPackedFloats
// floats (products that read both operands in place pack nothing).
bool needs_chunks(const kernels::GemmKernel& kernel, const kernels::Operand& left, const kernels::Operand& right,
                  int m, int n, int k) {
  if (reads_in_place(n, left.transposed, right.transposed, kernel)) return false;
  return kernels::packed_a_size(m, k, kernel) > kMostPackedFloats ||
         (kernels::packed_b_size(k, n, kernel) > kMostPackedFloats && KeptPanels::find(right, k, n, kernel) == nullptr);
}

// The product in chunks of at most kChunkDepth deep and as many rows and columns as keep
// each packed chunk within kMostPackedFloats; a chunk of depth after the first carries on
// the chains the ones before it left in c, and only the last finishes them.
void product_in_chunks(const kernels::GemmKernel& kernel, const kernels::Operand& left,
                       const kernels::Operand& right, int m, int n, int k, float* c, int ldc, bool accumulate,
                       const kernels::Epilogue& finish) {
  const int depth = std::min(k, kChunkDepth);
  const long long per_depth = static_cast<long long>(kMostPackedFloats) / depth;
  const int rows = static_cast<int>(std::max<long long>(kernel.tile_rows, per_depth / kernel.tile_rows * kernel.tile_rows));
  const int cols = static_cast<int>(std::max<long long>(kernel.panel_width, per_depth / kernel.panel_width * kernel.panel_width));
  for (int i0 = 0; i0 < m; i0 += rows) {
    const int mc = std::min(rows, m - i0);
    for (int j0 = 0; j0 < n; j0 += cols) {
      const int nc = std::min(cols, n - j0);
      kernels::Epilogue moved = finish;  // a mask lies where c is: it moves with c
      if (finish.row != nullptr) moved.row = finish.row + j0;
      for (int p0 = 0; p0 < k; p0 += depth) {
        const int kc = std::min(depth, k - p0);
        const bool last = p0 + kc == k;
        product_block(kernel, offset(left, i0, p0), offset(right, p0, j0), mc, nc, kc,
                      c + static_cast<long long>(i0) * ldc + j0, ldc, accumulate || p0 > 0,
                      last ? moved : kernels::Epilogue{});
      }
    }
  }
}

}  // namespace

void product_into(const ConstMatrixRef& a, bool transpose_a, const ConstMatrixRef& b, bool transpose_b, Matrix& dst,
                  bool accumulate, const kernels::Epilogue& finish) {
  const int m = static_cast<int>(transpose_a ? a.cols() : a.rows());
  const int k = static_cast<int>(transpose_a ? a.rows() : a.cols());
  const int n = static_cast<int>(transpose_b ? b.rows() : b.cols());
  assert((transpose_b ? b.cols() : b.rows()) == k && dst.rows() == m && dst.cols() == n);
  assert((finish.row == nullptr && !finish.masks) || !accumulate);
  assert(finish.row == nullptr || !finish.masks);
  if (m == 0 || n == 0) return;
  const kernels::GemmKernel& kernel = kernels::active_gemm_kernel();
  const kernels::Operand left =
      untransposed_when_vector(kernels::Operand{a.data(), static_cast<int>(a.outerStride()), transpose_a}, m, k);
  const kernels::Operand right =
      untransposed_when_vector(kernels::Operand{b.data(), static_cast<int>(b.outerStride()), transpose_b}, k, n);
  // A small product packs little if anything: it goes straight to its kernel (a network of
  // narrow layers makes a few of them a batch, each costing not much more than this dispatch).
  if (is_small(m, n, k)) {
    kernel.multiply_small(m, n, k, left, right, dst.data(), n, accumulate, finish);
    return;
  }
  if (needs_chunks(kernel, left, right, m, n, k)) {
    product_in_chunks(kernel, left, right, m, n, k, dst.data(), n, accumulate, finish);
    return;
  }
  product_block(kernel, left, right, m, n, k, dst.data(), n, accumulate, finish);
}

}  // namespace talvex::core
