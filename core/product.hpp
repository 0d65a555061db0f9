#pragma once

#include <vector>

#include "core/kernels/gemm.hpp"
#include "core/tensor.hpp"

namespace talvex::core {

// How a product is shared over the worker pool: the result is computed in blocks of tiles ×
// blocks of panels, every piece reading the one packed copy of each operand (packed block
// by block by the pieces that first need them, or first, in runs of tiles and panels packed
// as separate tasks; see home_operand). The cut depends on the shape and the kernel's tile
// alone; since every element is computed the same way wherever it falls, the bits do not
// depend on it either.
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

// The cut of an m × k by k × n product for `kernel`.
ProductCut product_cut(int m, int n, int k, const kernels::GemmKernel& kernel);

// While one lives on a thread, that thread's products by op(b) (k × n, for `capability`) read
// `panels`, packed earlier by the kernel's pack_panels, instead of packing op(b): a layer's
// kept weights. Scopes nest; the panels must stay as they are while the scope lives.
class KeptPanels {
 public:
  KeptPanels(const kernels::Operand& b, int k, int n, kernels::Capability capability, const float* panels);
  ~KeptPanels();
  KeptPanels(const KeptPanels&) = delete;
  KeptPanels& operator=(const KeptPanels&) = delete;

  // The panels of the innermost scope on this thread kept for op(b), or null.
  static const float* find(const kernels::Operand& b, int k, int n, const kernels::GemmKernel& kernel);

 private:
  kernels::Operand b_;
  int k_, n_;
  kernels::Capability capability_;
  const float* panels_;
  KeptPanels* outer_;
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

// dst = op(a) · op(b), or dst += op(a) · op(b) when `accumulate`, where op transposes when
// the flag says so; op(a): m × k, op(b): k × n, dst: m × n (already that shape). The
// operands may be views with any row stride. Each element is finished by `finish` as it is
// stored (a bias row of n floats and an activation; not with `accumulate`).
void product_into(const ConstMatrixRef& a, bool transpose_a, const ConstMatrixRef& b, bool transpose_b, Matrix& dst,
                  bool accumulate, const kernels::Epilogue& finish = kernels::Epilogue{});

}  // namespace talvex::core
