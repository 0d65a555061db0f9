#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/kernels/cpu.hpp"

// Matrix products on our own register-tile kernels, one per instruction set. Every element
// of a result is one chain of fused multiply-adds over k in increasing order, starting from
// +0 (or from the element's old value when accumulating): c = fma(a(i, p), b(p, j), c). The
// chain does not depend on the element's tile, on how a product is cut, on the other rows or
// columns of the operands, or on the instruction set (avx2 and avx512 agree bit for bit).
namespace talvex::core::kernels {

// A row-major operand as stored: element (r, c) at data[r * stride + c]; read transposed
// when `transposed` is set.
struct Operand {
  const float* data;
  int stride;
  bool transposed;
};

// What a product does to each element as it stores its final value: with a row, element z of
// column j becomes act(row[j] + z), act being ReLU (z < 0 ? 0 : z) or, when `leaky`,
// LeakyReLU (z > 0 ? z : z · alpha): the bits of the bias add and the activation done one
// after the other. Without a row the product is stored as it is.
struct Epilogue {
  const float* row = nullptr;  // 1 × n
  bool leaky = false;
  float alpha = 0.0f;
  // Set instead of a row: each final sum z becomes 0 + (y > 0 ? z : leaky ? z · alpha : 0),
  // the gradient through the activation whose output y lies mask_offset bytes from z's place
  // in c, with c's row stride: the bits of activation_backward applied to the stored product.
  bool masks = false;
  std::intptr_t mask_offset = 0;
};

// One instruction set's kernel: how it packs the operands and multiplies packed blocks.
// op(b) (k × n) is packed into panels of panel_width columns, panel j at
// packed_b + j · k · panel_width, each k rows of panel_width floats, zero past column n.
// op(a) (m × k) is packed into tiles of tile_rows rows per block of depth k-columns: the
// tile t of the block starting at column p0 (kc = min(depth, k - p0) columns) sits at
// packed_a + p0 · tiles · tile_rows + t · kc · tile_rows, kc groups of tile_rows floats.
struct GemmKernel {
  Capability capability;
  int tile_rows;    // rows of the register tile
  int panel_width;  // columns of a packed panel (the register tile's width)
  // Packs panels [first, first + count) of op(b), k × n, into packed_b.
  void (*pack_panels)(int k, int n, Operand b, int first, int count, float* packed_b);
  // Packs tiles [first, first + count) of op(a), m × k, into packed_a.
  void (*pack_tiles)(int m, int k, Operand a, int first, int count, float* packed_a);
  // Tiles [first_tile, end_tile) × panels [first_panel, end_panel) of c (m × n, row stride
  // ldc) become op(a) · op(b), or c + op(a) · op(b) when `accumulate`, from the packed copies,
  // finished by `finish` (which needs accumulate off).
  void (*multiply)(int first_tile, int end_tile, int first_panel, int end_panel, int m, int n, int k,
                   const float* packed_a, const float* packed_b, float* c, int ldc, bool accumulate,
                   const Epilogue& finish);
  // As multiply, with op(a) and op(b) read where they are instead of from packed copies
  // (b must not be transposed).
  void (*multiply_in_place)(int first_tile, int end_tile, int first_panel, int end_panel, int m, int n, int k,
                            Operand a, Operand b, float* c, int ldc, bool accumulate, const Epilogue& finish);
  // As multiply, with op(a) read where it is and op(b) from its packed panels: for products of
  // few rows by panels packed earlier (a layer's kept weights).
  void (*multiply_packed_b)(int first_tile, int end_tile, int first_panel, int end_panel, int m, int n, int k,
                            Operand a, const float* packed_b, float* c, int ldc, bool accumulate,
                            const Epilogue& finish);
  // c = op(a) · op(b), or c += op(a) · op(b) when `accumulate`, for a whole small product on
  // the calling thread, reading the operands in place (op(b) is packed first when transposed).
  void (*multiply_small)(int m, int n, int k, Operand a, Operand b, float* c, int ldc, bool accumulate,
                         const Epilogue& finish);
};

// The kernel of one capability (baseline, avx2, avx512, neon).
const GemmKernel& gemm_kernel(Capability capability);

// The kernel of the active capability.
inline const GemmKernel& active_gemm_kernel() { return gemm_kernel(active_capability()); }

// Panels that hold n columns.
inline int panel_count(int n, const GemmKernel& kernel) { return (n + kernel.panel_width - 1) / kernel.panel_width; }

// Tiles that hold m rows.
inline int tile_count(int m, const GemmKernel& kernel) { return (m + kernel.tile_rows - 1) / kernel.tile_rows; }

// Floats a packed op(b), k × n, takes.
inline std::size_t packed_b_size(int k, int n, const GemmKernel& kernel) {
  return static_cast<std::size_t>(panel_count(n, kernel)) * static_cast<std::size_t>(k) *
         static_cast<std::size_t>(kernel.panel_width);
}

// Floats a packed op(a), m × k, takes.
inline std::size_t packed_a_size(int m, int k, const GemmKernel& kernel) {
  return static_cast<std::size_t>(tile_count(m, kernel)) * static_cast<std::size_t>(k) *
         static_cast<std::size_t>(kernel.tile_rows);
}

// The per-instruction-set kernels (defined in gemm_<name>.cpp; x86-64 builds have avx2 and
// avx512, 64-bit ARM builds neon).
const GemmKernel& baseline_kernel();
const GemmKernel& avx2_kernel();
const GemmKernel& avx512_kernel();
const GemmKernel& neon_kernel();

// Frees a buffer from packed_buffer.
struct FreePacked {
  void operator()(float* p) const;
};
using PackedBuffer = std::unique_ptr<float, FreePacked>;

// A 64-byte aligned buffer of at least `floats` floats, for packed copies (whose panels are
// read with aligned loads); throws std::bad_alloc when there is no room.
PackedBuffer packed_buffer(std::size_t floats);

// The packing buffers of one thread's products: two buffers that only grow, slot 0 for the
// packed right operand, slot 1 for the packed left one. Freed with the object.
class Workspace {
 public:
  // A buffer of at least `floats` floats, 64-byte aligned, kept for later requests.
  float* get(int slot, std::size_t floats);

 private:
  PackedBuffer spaces_[2];
  std::size_t sizes_[2] = {0, 0};
};

// While one lives on a thread, that thread's products pack into `workspace` (a call's or a
// model's) instead of the thread's own; scopes nest, the innermost serving.
class WorkspaceScope {
 public:
  explicit WorkspaceScope(Workspace& workspace);
  ~WorkspaceScope();
  WorkspaceScope(const WorkspaceScope&) = delete;
  WorkspaceScope& operator=(const WorkspaceScope&) = delete;

 private:
  WorkspaceScope* outer_;
  Workspace* workspace_;
  friend float* thread_workspace(int slot, std::size_t floats);
};

// A buffer of at least `floats` floats, 64-byte aligned, from the innermost WorkspaceScope on
// this thread, or else from the thread's own Workspace (kept until the thread ends).
// Slot 0 holds the packed right operand of the thread's product, slot 1 its packed left one.
float* thread_workspace(int slot, std::size_t floats);

}  // namespace talvex::core::kernels
