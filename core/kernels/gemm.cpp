#include "core/kernels/gemm.hpp"

#include <cstdlib>
#include <new>

namespace talvex::core::kernels {

namespace {

// A 64-byte aligned block of floats that only grows.
struct Workspace {
  float* data = nullptr;
  std::size_t size = 0;
  Workspace() = default;
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;
  ~Workspace() { std::free(data); }
};

}  // namespace

float* thread_workspace(int slot, std::size_t floats) {
  thread_local Workspace spaces[2];
  Workspace& space = spaces[slot];
  if (space.size >= floats) return space.data;
  const std::size_t bytes = (floats * sizeof(float) + 63) / 64 * 64;
  if (floats > (static_cast<std::size_t>(-1) - 63) / sizeof(float)) throw std::bad_alloc();
  void* fresh = std::aligned_alloc(64, bytes);
  if (fresh == nullptr) throw std::bad_alloc();
  std::free(space.data);
  space.data = static_cast<float*>(fresh);
  space.size = bytes / sizeof(float);
  return space.data;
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
