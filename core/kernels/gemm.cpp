#include "core/kernels/gemm.hpp"

#include <cstdlib>
#include <new>

namespace talvex::core::kernels {

void FreePacked::operator()(float* p) const { std::free(p); }

PackedBuffer packed_buffer(std::size_t floats) {
  if (floats > (static_cast<std::size_t>(-1) - 63) / sizeof(float)) throw std::bad_alloc();
  const std::size_t bytes = floats == 0 ? 64 : (floats * sizeof(float) + 63) / 64 * 64;  // never a null buffer
  PackedBuffer buffer(static_cast<float*>(std::aligned_alloc(64, bytes)));
  if (buffer == nullptr) throw std::bad_alloc();
  return buffer;
}

float* thread_workspace(int slot, std::size_t floats) {
  // Per slot: a buffer that only grows, and its length.
  thread_local PackedBuffer spaces[2];
  thread_local std::size_t sizes[2] = {0, 0};
  if (sizes[slot] >= floats) return spaces[slot].get();
  spaces[slot] = packed_buffer(floats);
  sizes[slot] = floats;
  return spaces[slot].get();
}

const GemmKernel& gemm_kernel(Capability capability) {
  switch (capability) {
    case Capability::avx512: return avx512_kernel();
    case Capability::avx2: return avx2_kernel();
    case Capability::baseline: break;
  }
  return baseline_kernel();
}

}  // namespace talvex::core::kernels
