#pragma once

#include "core/kernels/gemm.hpp"
#include "core/tensor.hpp"

namespace talvex::core {

// How a product is shared over the worker pool: the result is computed in blocks of tiles ×
// blocks of panels, every piece reading the one packed copy of each operand (packed block
// by block by the pieces that first need them, or first, in runs of tiles and panels packed
// as separate tasks; see home_operand). The cut depends on the shape and the kernel's tile
// and the thread count; since every element is computed the same way wherever it falls, the
// bits do not depend on it.
struct ProductCut {
  int pack_a_pieces;  // runs of tiles of op(a) packed as separate tasks, when packed first
  int pack_b_pieces;  // runs of panels of op(b) packed as separate tasks, when packed first
  int tile_blocks;    // row blocks of the result
  int tile_step;      // tiles in every row block but the last
  int panel_blocks;   // column blocks of the result
  int panel_step;     // panels in every column block but the last
  int pieces() const { return tile_blocks * panel_blocks; }
};

// The tiles [first_tile, end_tile) and panels [first_panel, end_panel) of one piece.
struct ProductPiece {
  int first_tile, end_tile, first_panel, end_panel;
};

// Piece t (< cut.pieces()) of a product of `tiles` tiles and `panels` panels: row block
// t / panel_blocks, column block t % panel_blocks.
ProductPiece product_piece(const ProductCut& cut, int t, int tiles, int panels);

// Which operand of a product cut into pieces the threads take their pieces by, in runs of its
// blocks, the pieces packing the blocks of both operands they read as they come to them; for
// none, both operands are packed first, for all. On `threads` threads: the larger packed one
// (never b when the product does not pack it), provided it has a block for every thread and
// neither operand more than PreparedOnce::kMostBlocks blocks; none on one thread.
enum class Home { none, a, b };
Home home_operand(const ProductCut& cut, int m, int n, int k, bool packs_b, int threads,
                  const kernels::GemmKernel& kernel);

// Whether the pieces of a product with n result columns read op(a) and op(b) where they are
// rather than from packed copies (kernel.multiply_in_place).
bool reads_in_place(int n, bool transpose_a, bool transpose_b, const kernels::GemmKernel& kernel);

// The cut of an m × k by k × n product for `kernel` on `threads` threads.
ProductCut product_cut(int m, int n, int k, const kernels::GemmKernel& kernel, int threads = 1);

// Panels of a right operand op(b) (k × n) packed earlier by the kernel of `capability`
// (pack_panels, every panel): a layer's kept weights, handed to the products by that operand
// by the layer that owns them, which keeps them as they are while the products run.
struct KeptPanels {
  const float* panels;
  int k, n;
  kernels::Capability capability;
};

// Whether products by a k × n right operand, stored as it is read, read panels of it kept
// from earlier (KeptPanels) when there are some: not when it is one panel wide, as its
// products then read it where it is. Where they do, the panels hold fewer than twice its
// floats (n rounded up to whole panels of more than one).
bool reads_kept_panels(int k, int n, const kernels::GemmKernel& kernel);

// Floats of a packed operand that a product packs at most: larger products are done in
// chunks of rows, columns and depth (each element's chain carried on from chunk to chunk, so
// the bits stay), so that packing buffers are bounded by this, not by the operands.
constexpr std::size_t kMostPackedFloats = std::size_t{1} << 22;

// How a product is done; product_strategy chooses, from the shape, the thread count and the
// kernel's tuning (ProductTuning says what each bound is and what set it).
enum class ProductStrategy {
  small,          // whole on the calling thread, both operands read in place
  in_chunks,      // too large to pack whole: chunks of rows, columns and depth, each chosen anew
  one_panel,      // the result one panel wide: both operands read in place, in pieces
  kept_panels,    // op(b) from kept panels, op(a) read in place
  both_in_place,  // both operands small enough to be read in place, on one thread or in pieces
  own_panels,     // each piece packs panels of its own and multiplies rows of op(a) in place by them
  packed_whole,   // one piece: both operands packed, then multiplied, on the calling thread
  packed,         // both operands packed once for every piece, first or by the pieces that read them
};

// A product's shape as its kernel reads it: op(a) m × k, op(b) k × n.
struct ProductShape {
  int m, n, k;
  bool transpose_a, transpose_b;
};

// The strategy of a product of `shape` on `threads` threads for `kernel`, with or without
// kept panels of op(b).
ProductStrategy product_strategy(const ProductShape& shape, bool kept, int threads, const kernels::GemmKernel& kernel);

// dst = op(a) · op(b), or dst += op(a) · op(b) when `accumulate`, where op transposes when
// the flag says so; op(a): m × k, op(b): k × n, dst: m × n (already that shape). The
// operands may be views with any row stride. Each element is finished by `finish` as it is
// stored (a bias row of n floats and an activation; not with `accumulate`). `kept`, when
// given, holds op(b) packed for the active kernel (a layer's kept weights); it is not read
// when packed for another kernel.
void product_into(const ConstMatrixRef& a, bool transpose_a, const ConstMatrixRef& b, bool transpose_b, Matrix& dst,
                  bool accumulate, const kernels::Epilogue& finish = kernels::Epilogue{},
                  const KeptPanels* kept = nullptr);

// product_into done as on `threads` threads (the pool shares it over the workers it has),
// whatever the pool's size: for tests and benchmarks of every strategy. The bits are those
// of product_into.
void product_into_on(int threads, const ConstMatrixRef& a, bool transpose_a, const ConstMatrixRef& b,
                     bool transpose_b, Matrix& dst, bool accumulate,
                     const kernels::Epilogue& finish = kernels::Epilogue{}, const KeptPanels* kept = nullptr);

}  // namespace talvex::core
