/*
 * Hands out the aligned buffers that products pack into, and picks a capability's kernel. A
 * request goes to the workspace of the thread's innermost scope, else to the thread's own, which
 * allocates only when the slot is too small. Scopes must end in reverse order, on the thread that
 * made them.
 */
#include "core/kernels/gemm.hpp"

#include <cstdlib>
#include <new>

namespace talvex::core::kernels {

void FreePacked::operator()(float* p) const { std::free(p); }

PackedBuffer packed_buffer(std::size_t floats) {
  // Keeps the byte count and its rounding up from wrapping around.
  if (floats > (static_cast<std::size_t>(-1) - 63) / sizeof(float)) throw std::bad_alloc();
  // Whole multiples of the alignment: 17 floats are 68 bytes, rounded up to 128.
  const std::size_t bytes = floats == 0 ? 64 : (floats * sizeof(float) + 63) / 64 * 64;  // never a null buffer
  PackedBuffer buffer(static_cast<float*>(std::aligned_alloc(64, bytes)));
  if (buffer == nullptr) throw std::bad_alloc();
  return buffer;
}

float* Workspace::get(int slot, std::size_t floats) {
  if (sizes_[slot] >= floats) return spaces_[slot].get();
  spaces_[slot].reset();  // the old buffer goes before the new one comes
  // If the allocation below throws, the slot then counts as empty.
  sizes_[slot] = 0;
  spaces_[slot] = packed_buffer(floats);
  sizes_[slot] = floats;
  return spaces_[slot].get();
}

namespace {
thread_local WorkspaceScope* current_scope = nullptr;
}  // namespace

WorkspaceScope::WorkspaceScope(Workspace& workspace) : outer_(current_scope), workspace_(&workspace) {
  current_scope = this;
}

WorkspaceScope::~WorkspaceScope() { current_scope = outer_; }

float* thread_workspace(int slot, std::size_t floats) {
  if (current_scope != nullptr) return current_scope->workspace_->get(slot, floats);
  thread_local Workspace own;
  return own.get(slot, floats);
}

// A capability without kernels in this build (another architecture's) gets the baseline's.
const GemmKernel& gemm_kernel(Capability capability) {
  switch (capability) {
#if defined(__x86_64__)
    case Capability::avx512: return avx512_kernel();
    case Capability::avx2: return avx2_kernel();
#endif
#if defined(__aarch64__)
    case Capability::neon: return neon_kernel();
#endif
    default: break;
  }
  return baseline_kernel();
}

}  // namespace talvex::core::kernels
