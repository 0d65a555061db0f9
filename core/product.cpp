#include "core/product.hpp"

#include <algorithm>
#include <cassert>

#include "core/parallel.hpp"
#include "core/product_tuning.hpp"

namespace talvex::core {

namespace {

int ceil_div(long long a, long long b) { return static_cast<int>((a + b - 1) / b); }

// One product (or one chunk of one) as its kernel reads it: c (m × n, row stride ldc) =
// op(a) · op(b), or c + op(a) · op(b) when `accumulate`, finished by `finish`; `kept` holds
// op(b)'s panels when a layer keeps them for this kernel, else null.
struct Product {
  const kernels::GemmKernel& kernel;
  kernels::Operand left, right;
  int m, n, k;
  float* c;
  int ldc;
  bool accumulate;
  kernels::Epilogue finish;
  const float* kept;

  int tiles() const { return kernels::tile_count(m, kernel); }
  int panels() const { return kernels::panel_count(n, kernel); }
  std::size_t packed_a_floats() const { return kernels::packed_a_size(m, k, kernel); }
  std::size_t packed_b_floats() const { return kernels::packed_b_size(k, n, kernel); }
};

// What product_strategy chose, with what its runner needs to know of the choice.
struct ProductPlan {
  ProductStrategy strategy;
  ProductCut cut;  // for the strategies that cut the result into pieces
  Home home;       // packed: the operand whose blocks the threads take runs of
  bool a_first;    // packed: op(a) packed first, shared out, rather than by the pieces
  bool b_first;    // packed: op(b) likewise (never kept panels)
};

// Runs of a packing: enough to share `floats`, at most one per unit.
int pack_pieces(double floats, int units, const ProductTuning& tuning) {
  const int wanted = static_cast<int>(std::min<double>(tuning.most_pack_pieces, floats / tuning.pack_floats_per_task));
  return std::max(1, std::min(wanted, units));
}

// Small (small_*): a hand-over or a packing pass would cost about what the product does.
bool is_small(const Product& p, const ProductTuning& t) {
  const double m = p.m, n = p.n, k = p.k;
  return m * n * k <= t.small_multiply_adds && m * k <= t.small_operand_floats && k * n <= t.small_operand_floats;
}

// The strategy of product p on `threads` threads, and what its runner needs. Each check
// below names the fields of ProductTuning it reads; the first that holds decides.
ProductPlan choose(const Product& p, int threads, const ProductTuning& t) {
  const double m = p.m, n = p.n, k = p.k, rows = m * k, right = k * n;
  ProductPlan plan{ProductStrategy::small, ProductCut{1, 1, 1, 1, 1, 1}, Home::none, false, false};
  if (is_small(p, t)) return plan;
  // One panel wide, neither operand transposed: every row of op(a) is read once, so packing
  // it would only add a pass, and the panel is a stretch of each row of b. Packs nothing.
  const bool one_panel = reads_in_place(p.n, p.left.transposed, p.right.transposed, p.kernel);
  // Too large to pack whole (kMostPackedFloats; kept panels are never packed again).
  if (!one_panel && (p.packed_a_floats() > kMostPackedFloats ||
                     (p.kept == nullptr && p.packed_b_floats() > kMostPackedFloats))) {
    plan.strategy = ProductStrategy::in_chunks;
    return plan;
  }
  plan.cut = product_cut(p.m, p.n, p.k, p.kernel, threads);
  const ProductCut& cut = plan.cut;
  const bool shared = threads > 1 && cut.pieces() > 1;
  plan.strategy = one_panel ? ProductStrategy::one_panel : ProductStrategy::kept_panels;
  // Kept panels, op(a) small enough to read in place (kept_row_floats).
  if (one_panel || (p.kept != nullptr && rows <= t.kept_row_floats)) return plan;
  plan.home = home_operand(cut, p.m, p.n, p.k, p.kept == nullptr, threads, p.kernel);
  if (p.kept == nullptr) {
    // Both small enough to read in place (right_floats_in_place, row_floats_in_place; with no
    // home, shared_both_row_floats_in_place).
    const double most_rows =
        plan.home == Home::none && shared ? t.shared_both_row_floats_in_place : t.row_floats_in_place;
    plan.strategy = ProductStrategy::both_in_place;
    if (!p.right.transposed && right <= t.right_floats_in_place && rows <= most_rows) return plan;
    // op(b) the larger and op(a) small enough to read in place (row_floats_in_place on one
    // thread, shared_row_floats_in_place shared out): no piece waits for another's packing.
    const double own_rows = threads == 1 ? t.row_floats_in_place : t.shared_row_floats_in_place;
    plan.strategy = ProductStrategy::own_panels;
    if ((threads == 1 || cut.pieces() > 1) && p.packed_b_floats() >= p.packed_a_floats() && rows <= own_rows) {
      return plan;
    }
  }
  plan.strategy = cut.pieces() == 1 ? ProductStrategy::packed_whole : ProductStrategy::packed;
  // With panels at home and fewer row blocks than threads, most threads would wait for one
  // to pack a row block that every piece of theirs reads: op(a) is packed first.
  plan.a_first = plan.home == Home::none || (plan.home == Home::b && cut.tile_blocks < threads);
  plan.b_first = plan.home == Home::none && p.kept == nullptr;
  return plan;
}

// ---- The runners, one per strategy ----------------------------------------------------

// The pieces of `cut`, each thread taking a run of neighbouring ones: piece(first_tile,
// end_tile, first_panel, end_panel).
template <class Piece>
void run_pieces(const Product& p, const ProductCut& cut, Piece&& piece) {
  const int tiles = p.tiles(), panels = p.panels();
  parallel_runs(cut.pieces(), [&](int t) {
    const ProductPiece q = product_piece(cut, t, tiles, panels);
    piece(q.first_tile, q.end_tile, q.first_panel, q.end_panel);
  });
}

void run_small(const Product& p) {
  p.kernel.multiply_small(p.m, p.n, p.k, p.left, p.right, p.c, p.ldc, p.accumulate, p.finish);
}

// Both operands read in place: on the calling thread, or the pieces of `cut` when shared.
void run_in_place(const Product& p, const ProductCut& cut, bool shared) {
  auto piece = [&](int first_tile, int end_tile, int first_panel, int end_panel) {
    p.kernel.multiply_in_place(first_tile, end_tile, first_panel, end_panel, p.m, p.n, p.k, p.left, p.right, p.c,
                               p.ldc, p.accumulate, p.finish);
  };
  if (shared) {
    run_pieces(p, cut, piece);
  } else {
    piece(0, p.tiles(), 0, p.panels());
  }
}

// By the kept panels, op(a) read in place, the whole depth in one pass per tile. A product
// of one row block is bound by reading the panels: it is cut by panels alone, so that each
// thread reads its share once, into more pieces than the arithmetic asks for when there
// are panels enough to pay for the hand-over (kept_floats_per_piece), two a thread at most.
void run_kept_panels(const Product& p, const ProductCut& cut, int threads, const ProductTuning& t) {
  const int tiles = p.tiles(), panels = p.panels();
  ProductCut kept_cut = cut;
  if (cut.tile_blocks == 1) {
    const double floats = static_cast<double>(p.packed_b_floats());
    const double wanted =
        std::min<double>(2.0 * threads, std::max<double>(cut.pieces(), floats / t.kept_floats_per_piece));
    const int step = ceil_div(panels, std::max(1, std::min(static_cast<int>(wanted), panels)));
    kept_cut = ProductCut{1, 1, 1, tiles, ceil_div(panels, step), step};
  }
  auto piece = [&](int first_tile, int end_tile, int first_panel, int end_panel) {
    p.kernel.multiply_packed_b(first_tile, end_tile, first_panel, end_panel, p.m, p.n, p.k, p.left, p.kept, p.c,
                               p.ldc, p.accumulate, p.finish);
  };
  if (threads <= 1 || kept_cut.pieces() == 1) {
    piece(0, tiles, 0, panels);
  } else {
    run_pieces(p, kept_cut, piece);
  }
}

// How run_own_panels shares a product out: runs of `step` panels (`groups` runs) for each
// of `parts` parts of the rows, for about per_thread pieces a thread.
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

// Each piece packs a run of panels and multiplies rows of op(a), read in place, by them: no
// piece waits for another's packing, and each core reads the panels it has just written.
// Two pieces a thread; with no more panels than threads, one (a panel a piece, the rows split
// only as far as that needs, since every copy of a panel reads the weights again); shared
// out, runs as short as four pieces a thread make them when that splits the rows no
// further, so that the threads end together. With fewer panels than pieces, the rows are
// split too, each part packing its own copy of its panels, the copies together within
// kMostPackedFloats. (benchmarks/README.md, "Product strategies", has the measurements.)
void run_own_panels(const Product& p, int threads) {
  const int tiles = p.tiles(), panels = p.panels();
  const std::size_t copy = p.packed_b_floats();
  const int affordable = static_cast<int>(std::max<std::size_t>(1, kMostPackedFloats / std::max<std::size_t>(copy, 1)));
  OwnPanelsCut cut = own_panels_cut(tiles, panels, threads, panels <= threads ? 1 : 2, affordable);
  if (threads > 1 && panels > threads) {
    const OwnPanelsCut finer = own_panels_cut(tiles, panels, threads, 4, affordable);
    if (finer.parts == cut.parts) cut = finer;
  }
  float* packed_b = kernels::thread_workspace(0, copy * static_cast<std::size_t>(cut.parts));
  // Pieces by part of the rows, then by run of panels: neighbouring pieces, which one thread
  // takes in turn, share the part's rows.
  parallel_runs(cut.groups * cut.parts, [&](int t) {
    const int part = t / cut.groups, first = (t % cut.groups) * cut.step, end = std::min(panels, first + cut.step);
    float* own = packed_b + copy * static_cast<std::size_t>(part);
    p.kernel.pack_panels(p.k, p.n, p.right, first, end - first, own);
    p.kernel.multiply_packed_b(tiles * part / cut.parts, tiles * (part + 1) / cut.parts, first, end, p.m, p.n, p.k,
                               p.left, own, p.c, p.ldc, p.accumulate, p.finish);
  });
}

// Where run_packed_whole and run_packed pack to and read from.
struct PackedCopies {
  float* a;        // op(a)'s tiles
  float* own_b;    // op(b)'s panels when the product packs them, else null
  const float* b;  // the panels the pieces read: own_b or the kept ones
};

PackedCopies packed_copies(const Product& p) {
  float* own_b = p.kept != nullptr ? nullptr : kernels::thread_workspace(0, p.packed_b_floats());
  float* a = kernels::thread_workspace(1, p.packed_a_floats());
  return {a, own_b, p.kept != nullptr ? p.kept : own_b};
}

void run_packed_whole(const Product& p) {
  const PackedCopies packed = packed_copies(p);
  p.kernel.pack_tiles(p.m, p.k, p.left, 0, p.tiles(), packed.a);
  if (packed.own_b != nullptr) p.kernel.pack_panels(p.k, p.n, p.right, 0, p.panels(), packed.own_b);
  p.kernel.multiply(0, p.tiles(), 0, p.panels(), p.m, p.n, p.k, packed.a, packed.b, p.c, p.ldc, p.accumulate,
                    p.finish);
}

// op(a), and op(b) when `with_b`, packed in runs shared out as tasks.
void pack_first(const Product& p, const ProductCut& cut, const PackedCopies& packed, bool with_b) {
  const int tiles = p.tiles(), panels = p.panels();
  const int a_step = ceil_div(tiles, cut.pack_a_pieces), b_step = ceil_div(panels, cut.pack_b_pieces);
  const int a_tasks = ceil_div(tiles, a_step), b_tasks = with_b ? ceil_div(panels, b_step) : 0;
  auto pack = [&](int t) {
    if (t < a_tasks) {
      p.kernel.pack_tiles(p.m, p.k, p.left, t * a_step, std::min(a_step, tiles - t * a_step), packed.a);
    } else {
      const int first = (t - a_tasks) * b_step;
      p.kernel.pack_panels(p.k, p.n, p.right, first, std::min(b_step, panels - first), packed.own_b);
    }
  };
  parallel_tasks(a_tasks + b_tasks, pack);
}

// Each operand packed once for every piece. With a home operand, each thread takes the
// pieces of a run of its blocks, and the pieces pack the blocks they read as they come to
// them, the first to need a block packing it: most of what a core reads it packed itself
// (handing freshly written data from one core to another costs more here than packing it).
// What plan.a_first and plan.b_first say is packed first instead, shared out.
void run_packed(const Product& p, const ProductPlan& plan) {
  const ProductCut& cut = plan.cut;
  const PackedCopies packed = packed_copies(p);
  if (plan.a_first) pack_first(p, cut, packed, plan.b_first);
  const bool lazy_a = !plan.a_first, lazy_b = !plan.b_first && packed.own_b != nullptr;
  PreparedOnce a_blocks(lazy_a ? cut.tile_blocks : 0), b_blocks(lazy_b ? cut.panel_blocks : 0);
  const bool home_is_b = plan.home == Home::b;
  const int home_blocks = home_is_b ? cut.panel_blocks : cut.tile_blocks;
  const int per_block = home_is_b ? cut.tile_blocks : cut.panel_blocks;
  const int tiles = p.tiles(), panels = p.panels();
  parallel_runs(cut.pieces(), [&](int item) {
    // The pieces of one block of the home operand (a row block when there is none) follow
    // each other; the runs of blocks the threads start on begin at different blocks of the
    // other operand, so that the threads do not all wait for the same one to be packed.
    const int block = item / per_block;
    const int other = (item % per_block + block * per_block / home_blocks) % per_block;
    const int tile_block = home_is_b ? other : block, panel_block = home_is_b ? block : other;
    const ProductPiece q = product_piece(cut, tile_block * cut.panel_blocks + panel_block, tiles, panels);
    if (lazy_a) {
      a_blocks.ensure(tile_block, [&] {
        p.kernel.pack_tiles(p.m, p.k, p.left, q.first_tile, q.end_tile - q.first_tile, packed.a);
      });
    }
    if (lazy_b) {
      b_blocks.ensure(panel_block, [&] {
        p.kernel.pack_panels(p.k, p.n, p.right, q.first_panel, q.end_panel - q.first_panel, packed.own_b);
      });
    }
    p.kernel.multiply(q.first_tile, q.end_tile, q.first_panel, q.end_panel, p.m, p.n, p.k, packed.a, packed.b, p.c,
                      p.ldc, p.accumulate, p.finish);
  });
}

void run(const Product& p, int threads);

// op(x) of a row-major operand from element (row, col) of op(x) on.
kernels::Operand offset(const kernels::Operand& x, int row, int col) {
  const long long at = x.transposed ? static_cast<long long>(col) * x.stride + row
                                    : static_cast<long long>(row) * x.stride + col;
  return kernels::Operand{x.data + at, x.stride, x.transposed};
}

// In chunks of at most chunk_depth deep and as many rows and columns as keep each packed
// chunk within kMostPackedFloats, each run by its own strategy; a chunk of depth after the
// first carries on the chains the ones before it left in c, and only the last finishes
// them. Kept panels serve the chunks that span all of op(b).
void run_in_chunks(const Product& p, int threads, const ProductTuning& t) {
  const int depth = std::min(p.k, t.chunk_depth);
  const long long per_depth = static_cast<long long>(kMostPackedFloats) / depth;
  const int tile_rows = p.kernel.tile_rows, width = p.kernel.panel_width;
  const int rows = static_cast<int>(std::max<long long>(tile_rows, per_depth / tile_rows * tile_rows));
  const int cols = static_cast<int>(std::max<long long>(width, per_depth / width * width));
  for (int i0 = 0; i0 < p.m; i0 += rows) {
    for (int j0 = 0; j0 < p.n; j0 += cols) {
      const int mc = std::min(rows, p.m - i0), nc = std::min(cols, p.n - j0);
      kernels::Epilogue moved = p.finish;  // a mask lies where c is: it moves with c
      if (p.finish.row != nullptr) moved.row = p.finish.row + j0;
      for (int p0 = 0; p0 < p.k; p0 += depth) {
        const int kc = std::min(depth, p.k - p0);
        const bool whole_b = kc == p.k && nc == p.n;
        const Product chunk{p.kernel, offset(p.left, i0, p0), offset(p.right, p0, j0), mc, nc, kc,
                            p.c + static_cast<long long>(i0) * p.ldc + j0, p.ldc, p.accumulate || p0 > 0,
                            p0 + kc == p.k ? moved : kernels::Epilogue{}, whole_b ? p.kept : nullptr};
        run(chunk, threads);
      }
    }
  }
}

// Product p on `threads` threads, by the strategy chosen for it.
void run(const Product& p, int threads) {
  const ProductTuning& tuning = product_tuning(p.kernel);
  const ProductPlan plan = choose(p, threads, tuning);
  switch (plan.strategy) {
    case ProductStrategy::small: return run_small(p);
    case ProductStrategy::in_chunks: return run_in_chunks(p, threads, tuning);
    case ProductStrategy::one_panel: return run_in_place(p, plan.cut, true);
    case ProductStrategy::kept_panels: return run_kept_panels(p, plan.cut, threads, tuning);
    case ProductStrategy::both_in_place: return run_in_place(p, plan.cut, threads > 1 && plan.cut.pieces() > 1);
    case ProductStrategy::own_panels: return run_own_panels(p, threads);
    case ProductStrategy::packed_whole: return run_packed_whole(p);
    case ProductStrategy::packed: return run_packed(p, plan);
  }
}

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

// The product of product_into as its kernel reads it.
Product product_of(const ConstMatrixRef& a, bool transpose_a, const ConstMatrixRef& b, bool transpose_b, Matrix& dst,
                   bool accumulate, const kernels::Epilogue& finish, const KeptPanels* kept) {
  const int m = static_cast<int>(transpose_a ? a.cols() : a.rows());
  const int k = static_cast<int>(transpose_a ? a.rows() : a.cols());
  const int n = static_cast<int>(transpose_b ? b.rows() : b.cols());
  assert((transpose_b ? b.cols() : b.rows()) == k && dst.rows() == m && dst.cols() == n);
  assert((finish.row == nullptr && !finish.masks) || !accumulate);
  assert(finish.row == nullptr || !finish.masks);
  const kernels::GemmKernel& kernel = kernels::active_gemm_kernel();
  const bool kept_here = kept != nullptr && kept->capability == kernel.capability;
  assert(!kept_here || (kept->k == k && kept->n == n));
  const kernels::Operand left{a.data(), static_cast<int>(a.outerStride()), transpose_a};
  const kernels::Operand right{b.data(), static_cast<int>(b.outerStride()), transpose_b};
  return Product{kernel, untransposed_when_vector(left, m, k), untransposed_when_vector(right, k, n), m, n, k,
                 dst.data(), n, accumulate, finish, kept_here ? kept->panels : nullptr};
}

}  // namespace

ProductCut product_cut(int m, int n, int k, const kernels::GemmKernel& kernel, int threads) {
  const ProductTuning& t = product_tuning(kernel);
  const int tiles = std::max(1, kernels::tile_count(m, kernel)), panels = std::max(1, kernels::panel_count(n, kernel));
  const double flops = 2.0 * m * static_cast<double>(n) * k;
  int wanted = static_cast<int>(std::min<double>(t.most_pieces, flops / t.piece_flops));
  if (threads > 1 && flops >= threads * t.shared_piece_flops) wanted = std::max(wanted, std::min(threads, t.most_pieces));
  ProductCut cut{1, 1, 1, tiles, 1, panels};
  if (wanted <= 1) return cut;
  cut.pack_a_pieces = pack_pieces(static_cast<double>(kernels::packed_a_size(m, k, kernel)), tiles, t);
  cut.pack_b_pieces = pack_pieces(static_cast<double>(kernels::packed_b_size(k, n, kernel)), panels, t);
  // Row blocks as large as the cache allows, then columns until there are enough pieces;
  // rows again when the columns run out.
  const int tiles_per_block = std::max(1, t.block_rows / kernel.tile_rows);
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

ProductStrategy product_strategy(const ProductShape& shape, bool kept, int threads, const kernels::GemmKernel& kernel) {
  static const float any_panels = 0.0f;
  const Product p{kernel, {nullptr, shape.k, shape.transpose_a}, {nullptr, shape.n, shape.transpose_b}, shape.m,
                  shape.n, shape.k, nullptr, shape.n, false, kernels::Epilogue{}, kept ? &any_panels : nullptr};
  return choose(p, threads, product_tuning(kernel)).strategy;
}

void product_into_on(int threads, const ConstMatrixRef& a, bool transpose_a, const ConstMatrixRef& b,
                     bool transpose_b, Matrix& dst, bool accumulate, const kernels::Epilogue& finish,
                     const KeptPanels* kept) {
  if (dst.rows() == 0 || dst.cols() == 0) return;
  run(product_of(a, transpose_a, b, transpose_b, dst, accumulate, finish, kept), threads);
}

void product_into(const ConstMatrixRef& a, bool transpose_a, const ConstMatrixRef& b, bool transpose_b, Matrix& dst,
                  bool accumulate, const kernels::Epilogue& finish, const KeptPanels* kept) {
  if (dst.rows() == 0 || dst.cols() == 0) return;
  const Product p = product_of(a, transpose_a, b, transpose_b, dst, accumulate, finish, kept);
  // A small product goes straight to its kernel, before the thread count is asked for (a
  // network of narrow layers makes a few of them a batch, each costing not much more than
  // this dispatch).
  if (is_small(p, product_tuning(p.kernel))) return run_small(p);
  run(p, threads_for_tasks());
}

}  // namespace talvex::core
