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

void gemm(const GemmKernel& kernel, int m, int n, int k, Operand a, Operand b, float* c, int ldc, bool accumulate) {
  if (m <= 0 || n <= 0) return;
  const int panels = panel_count(n, kernel), tiles = tile_count(m, kernel);
  float* packed_b = thread_workspace(0, packed_b_size(k, n, kernel));
  float* packed_a = thread_workspace(1, packed_a_size(m, k, kernel));
  kernel.pack_panels(k, n, b, 0, panels, packed_b);
  kernel.pack_tiles(m, k, a, 0, tiles, packed_a);
  kernel.multiply(0, tiles, 0, panels, m, n, k, packed_a, packed_b, c, ldc, accumulate);
}

}  // namespace talvex::core::kernels
