// The product kernels' rate on one thread against the core's FMA peak, as a loop of
// independent fused multiply-adds measures it in the same process: each product of the
// mnist, wide and predict batches whole (product_into, packing included) and its packed
// multiply alone (both operands packed beforehand). Built with -DKESTRIX_BUILD_BENCHMARKS=ON;
// run pinned to one core with one thread:
//   OMP_NUM_THREADS=1 taskset -c 4 build/cpp/product_rate
// (KESTRIX_CPU_CAPABILITY=avx2 measures the AVX2 kernel on an AVX-512 CPU.)
#include <immintrin.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <ctime>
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

// GFLOP/s of 12 independent chains of FMAs on vectors of type V (two per cycle on two FMA
// units with a latency of 4 to 5 cycles need 8 to 10 of them), best of 20. V is the vector
// the active kernel multiplies: a 256-bit loop understates a core with 512-bit FMA units.
template <class V, class Set1, class Fmadd, class Add, class First>
double fma_peak_of(Set1 set1, Fmadd fmadd, Add add, First first) {
  constexpr long long kSteps = 20'000'000;
  constexpr int kLanes = sizeof(V) / sizeof(float);
  double best = 1e9;
  float out = 0;
  for (int r = 0; r < 20; ++r) {
    const V x = set1(0.999999f), y = set1(1e-7f);
    auto start = [&](int i) { return set1(0.01f * static_cast<float>(i)); };  // chains kept apart
    V a0 = start(0), a1 = start(1), a2 = start(2), a3 = start(3), a4 = start(4), a5 = start(5);
    V a6 = start(6), a7 = start(7), a8 = start(8), a9 = start(9), a10 = start(10), a11 = start(11);
    const double t0 = thread_seconds();
    for (long long s = 0; s < kSteps; ++s) {
      a0 = fmadd(a0, x, y), a1 = fmadd(a1, x, y), a2 = fmadd(a2, x, y), a3 = fmadd(a3, x, y);
      a4 = fmadd(a4, x, y), a5 = fmadd(a5, x, y), a6 = fmadd(a6, x, y), a7 = fmadd(a7, x, y);
      a8 = fmadd(a8, x, y), a9 = fmadd(a9, x, y), a10 = fmadd(a10, x, y), a11 = fmadd(a11, x, y);
    }
    best = std::min(best, thread_seconds() - t0);
    const V sum = add(add(add(add(a0, a1), add(a2, a3)), add(add(a4, a5), add(a6, a7))),
                      add(add(a8, a9), add(a10, a11)));
    out += first(sum);
  }
  if (out == 12345.0f) std::printf(" ");
  return 2.0 * kLanes * 12 * kSteps / best / 1e9;
}

__attribute__((target("avx2,fma"), noinline)) double fma_peak_avx2() {
  return fma_peak_of<__m256>([](float v) __attribute__((target("avx2,fma"))) { return _mm256_set1_ps(v); },
                             [](__m256 a, __m256 x, __m256 y) __attribute__((target("avx2,fma"))) {
                               return _mm256_fmadd_ps(a, x, y);
                             },
                             [](__m256 a, __m256 b) __attribute__((target("avx2,fma"))) { return _mm256_add_ps(a, b); },
                             [](__m256 a) __attribute__((target("avx2,fma"))) { return _mm256_cvtss_f32(a); });
}

__attribute__((target("avx512f"), noinline)) double fma_peak_avx512() {
  return fma_peak_of<__m512>([](float v) __attribute__((target("avx512f"))) { return _mm512_set1_ps(v); },
                             [](__m512 a, __m512 x, __m512 y) __attribute__((target("avx512f"))) {
                               return _mm512_fmadd_ps(a, x, y);
                             },
                             [](__m512 a, __m512 b) __attribute__((target("avx512f"))) { return _mm512_add_ps(a, b); },
                             [](__m512 a) __attribute__((target("avx512f"))) { return _mm512_cvtss_f32(a); });
}

// The FMA loop at the width of the kernel that runs the products.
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

// KESTRIX_CPU_CAPABILITY picks the kernels' instruction set, as it does for the module.
void apply_capability_from_environment() {
  const char* text = std::getenv("KESTRIX_CPU_CAPABILITY");
  if (text == nullptr) return;
  const auto capability = kernels::parse_capability(text);
  if (!capability || !kernels::set_capability(*capability))
    std::fprintf(stderr, "KESTRIX_CPU_CAPABILITY=%s is not usable here; using %s\n", text,
                 kernels::capability_name(kernels::active_capability()));
}

}  // namespace

int main() {
  apply_capability_from_environment();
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
