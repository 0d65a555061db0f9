// The product kernels' rate on one thread against the core's FMA peak, as a loop of
// independent fused multiply-adds measures it in the same process: each product of the
// mnist, wide and predict batches whole (product_into, packing included) and its packed
// multiply alone (both operands packed beforehand). Built with -DKESTRIX_BUILD_BENCHMARKS=ON;
// run pinned to one core with one thread:
//   OMP_NUM_THREADS=1 taskset -c 4 build/cpp/product_rate
// (KESTRIX_CPU_CAPABILITY=avx2 measures the AVX2 kernel on an AVX-512 CPU.)
#include <immintrin.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "core/kernels/cpu.hpp"
#include "core/kernels/gemm.hpp"
#include "core/product.hpp"

using namespace talvex::core;

namespace {

double thread_seconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// The vector operations of each width the kernels use, for fma_peak_of.
#define KESTRIX_VECTOR_OPS(NAME, TARGET, VECTOR, PREFIX)                                        \
  struct NAME {                                                                                 \
    using V = VECTOR;                                                                           \
    [[gnu::target(TARGET), gnu::always_inline]] static V set1(float a) { return PREFIX##_set1_ps(a); } \
    [[gnu::target(TARGET), gnu::always_inline]] static V fmadd(V a, V b, V c) { return PREFIX##_fmadd_ps(a, b, c); } \
    [[gnu::target(TARGET), gnu::always_inline]] static V add(V a, V b) { return PREFIX##_add_ps(a, b); } \
    [[gnu::target(TARGET), gnu::always_inline]] static float first(V a) { return PREFIX##_cvtss_f32(a); } \
  };
KESTRIX_VECTOR_OPS(Avx2Ops, "avx2,fma", __m256, _mm256)
KESTRIX_VECTOR_OPS(Avx512Ops, "avx512f", __m512, _mm512)
#undef KESTRIX_VECTOR_OPS

// GFLOP/s of 12 independent chains of FMAs on Ops's vectors (two per cycle on two FMA units
// with a latency of 4 to 5 cycles need 8 to 10 of them), best of 20. Inlined into a caller
// built for Ops's instruction set.
template <class Ops>
[[gnu::always_inline]] inline double fma_peak_of() {
  using V = typename Ops::V;
  constexpr long long kSteps = 20'000'000;
  constexpr int kLanes = sizeof(V) / sizeof(float);
  double best = 1e9;
  float out = 0;
  for (int r = 0; r < 20; ++r) {
    const V x = Ops::set1(0.999999f), y = Ops::set1(1e-7f);
    auto start = [](int i) { return Ops::set1(0.01f * static_cast<float>(i)); };  // chains kept apart
    V a0 = start(0), a1 = start(1), a2 = start(2), a3 = start(3), a4 = start(4), a5 = start(5);
    V a6 = start(6), a7 = start(7), a8 = start(8), a9 = start(9), a10 = start(10), a11 = start(11);
    const double t0 = thread_seconds();
    for (long long s = 0; s < kSteps; ++s) {
      a0 = Ops::fmadd(a0, x, y), a1 = Ops::fmadd(a1, x, y), a2 = Ops::fmadd(a2, x, y), a3 = Ops::fmadd(a3, x, y);
      a4 = Ops::fmadd(a4, x, y), a5 = Ops::fmadd(a5, x, y), a6 = Ops::fmadd(a6, x, y), a7 = Ops::fmadd(a7, x, y);
      a8 = Ops::fmadd(a8, x, y), a9 = Ops::fmadd(a9, x, y), a10 = Ops::fmadd(a10, x, y), a11 = Ops::fmadd(a11, x, y);
    }
    best = std::min(best, thread_seconds() - t0);
    auto add = Ops::add;
    const V sum = add(add(add(add(a0, a1), add(a2, a3)), add(add(a4, a5), add(a6, a7))),
                      add(add(a8, a9), add(a10, a11)));
    out += Ops::first(sum);
  }
  if (out == 12345.0f) std::printf(" ");
  return 2.0 * kLanes * 12 * kSteps / best / 1e9;
}

[[gnu::target("avx2,fma"), gnu::noinline]] double fma_peak_avx2() { return fma_peak_of<Avx2Ops>(); }
[[gnu::target("avx512f"), gnu::noinline]] double fma_peak_avx512() { return fma_peak_of<Avx512Ops>(); }

// The FMA loop at the vector width of the kernel that runs the products (a 256-bit loop
// understates a core with 512-bit FMA units by half).
double fma_peak(kernels::Capability capability) {
  return capability == kernels::Capability::avx512 ? fma_peak_avx512() : fma_peak_avx2();
}

struct Shape {
  const char* name;
  int m, n, k;
  bool ta, tb;
};

// Best seconds of fn over `rounds` rounds of `calls` calls.
template <class Fn>
double best_seconds(int rounds, int calls, Fn fn) {
  double best = 1e9;
  for (int r = 0; r < rounds; ++r) {
    const double t0 = thread_seconds();
    for (int i = 0; i < calls; ++i) fn();
    best = std::min(best, (thread_seconds() - t0) / calls);
  }
  return best;
}

}  // namespace

int main() {
  // KESTRIX_CPU_CAPABILITY picks the kernels' instruction set, as it does for the module.
  const std::string problem = kernels::apply_capability_setting();
  if (!problem.empty()) std::fprintf(stderr, "%s\n", problem.c_str());
  const kernels::GemmKernel& kernel = kernels::active_gemm_kernel();
  const double peak = fma_peak(kernel.capability);
  std::printf("kernel %s (%d x %d tile); FMA loop: %.1f GFLOP/s on this core\n\n",
              kernels::capability_name(kernel.capability), kernel.tile_rows, kernel.panel_width, peak);
  const Shape shapes[] = {
      {"mnist x·W1", 128, 256, 784, false, false},     {"mnist xᵀ·dy1", 784, 256, 128, true, false},
      {"mnist x·W2", 128, 128, 256, false, false},     {"mnist xᵀ·dy2", 256, 128, 128, true, false},
      {"mnist dy2·W2ᵀ", 128, 256, 128, false, true},   {"wide x·W1", 256, 1024, 784, false, false},
      {"wide xᵀ·dy1", 784, 1024, 256, true, false},    {"wide x·W2", 256, 1024, 1024, false, false},
      {"wide xᵀ·dy2", 1024, 1024, 256, true, false},   {"wide dy2·W2ᵀ", 256, 1024, 1024, false, true},
      {"predict x·W1", 1024, 256, 784, false, false},
  };
  std::printf("| product (m × n × k) | whole, GFLOP/s | %% of FMA loop | packed multiply alone | %% of FMA loop |\n");
  std::printf("|---|---:|---:|---:|---:|\n");
  for (const Shape& s : shapes) {
    Matrix a = s.ta ? Matrix(Matrix::Random(s.k, s.m)) : Matrix(Matrix::Random(s.m, s.k));
    Matrix b = s.tb ? Matrix(Matrix::Random(s.n, s.k)) : Matrix(Matrix::Random(s.k, s.n));
    Matrix c(s.m, s.n);
    const double flops = 2.0 * s.m * s.n * s.k;
    const int calls = std::max(1, static_cast<int>(2e8 / flops));
    const double whole = best_seconds(15, calls, [&] { product_into(a, s.ta, b, s.tb, c, false); });
    const kernels::Operand left{a.data(), static_cast<int>(a.cols()), s.ta};
    const kernels::Operand right{b.data(), static_cast<int>(b.cols()), s.tb};
    const int tiles = kernels::tile_count(s.m, kernel), panels = kernels::panel_count(s.n, kernel);
    kernels::PackedBuffer pa = kernels::packed_buffer(kernels::packed_a_size(s.m, s.k, kernel));
    kernels::PackedBuffer pb = kernels::packed_buffer(kernels::packed_b_size(s.k, s.n, kernel));
    kernel.pack_tiles(s.m, s.k, left, 0, tiles, pa.get());
    kernel.pack_panels(s.k, s.n, right, 0, panels, pb.get());
    const double alone = best_seconds(15, calls, [&] {
      kernel.multiply(0, tiles, 0, panels, s.m, s.n, s.k, pa.get(), pb.get(), c.data(), s.n, false,
                      kernels::Epilogue{});
    });
    const double g_whole = flops / whole / 1e9, g_alone = flops / alone / 1e9;
    std::printf("| %s (%d × %d × %d) | %.1f | %.0f%% | %.1f | %.0f%% |\n", s.name, s.m, s.n, s.k, g_whole,
                100 * g_whole / peak, g_alone, 100 * g_alone / peak);
  }
  return 0;
}
