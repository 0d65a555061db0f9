// The wall time of each product of one training batch on 1 and on T threads of the pool, as
// a fit runs them back to back (forward products by kept panels, as the layers keep their
// weights), with the strategy each gets: where a batch's speed-up on more cores is lost.
// Built with -DKESTRIX_BUILD_BENCHMARKS=ON; run pinned to T CPUs:
//   taskset -c 4-11 build/cpp/batch_products [T]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/kernels/cpu.hpp"
#include "core/kernels/gemm.hpp"
#include "core/parallel.hpp"
#include "core/product.hpp"

using namespace talvex::core;

namespace {

const char* strategy_name(ProductStrategy s) {
  switch (s) {
    case ProductStrategy::small: return "small";
    case ProductStrategy::in_chunks: return "in_chunks";
    case ProductStrategy::one_panel: return "one_panel";
    case ProductStrategy::kept_panels: return "kept_panels";
    case ProductStrategy::both_in_place: return "both_in_place";
    case ProductStrategy::own_panels: return "own_panels";
    case ProductStrategy::packed_whole: return "packed_whole";
    case ProductStrategy::packed: return "packed";
  }
  return "?";
}

// One product of a batch: op(a) m × k by op(b) k × n, by kept panels of b when `kept`.
struct BatchProduct {
  const char* what;
  int m, n, k;
  bool ta, tb, kept;
};

// The products of one training batch (forward, then both gradients of each layer but the
// input's, from the last layer back).
std::vector<BatchProduct> batch_products(const std::vector<int>& widths, int batch) {
  std::vector<BatchProduct> forward, backward;
  for (std::size_t l = 0; l + 1 < widths.size(); ++l) {
    const int in = widths[l], out = widths[l + 1];
    forward.push_back({"x·W", batch, out, in, false, false, false});  // training packs W afresh
  }
  for (std::size_t l = widths.size() - 1; l-- > 0;) {
    const int in = widths[l], out = widths[l + 1];
    backward.push_back({"xᵀ·dy", in, out, batch, true, false, false});
    if (l > 0) backward.push_back({"dy·Wᵀ", batch, in, out, false, true, false});
  }
  forward.insert(forward.end(), backward.begin(), backward.end());
  return forward;
}

// The operands of one product, with b's kept panels when it has them.
struct Operands {
  Matrix a, b, c;
  std::vector<float> panels;
  KeptPanels kept{};
};

Operands operands_of(const BatchProduct& s, const kernels::GemmKernel& kernel) {
  Operands o;
  o.a = s.ta ? Matrix(Matrix::Random(s.k, s.m)) : Matrix(Matrix::Random(s.m, s.k));
  o.b = s.tb ? Matrix(Matrix::Random(s.n, s.k)) : Matrix(Matrix::Random(s.k, s.n));
  o.c = Matrix(s.m, s.n);
  if (s.kept && reads_kept_panels(s.k, s.n, kernel)) {
    o.panels.resize(kernels::packed_b_size(s.k, s.n, kernel));
    const kernels::Operand right{o.b.data(), static_cast<int>(o.b.cols()), false};
    kernel.pack_panels(s.k, s.n, right, 0, kernels::panel_count(s.n, kernel), o.panels.data());
    o.kept = KeptPanels{o.panels.data(), s.k, s.n, kernel.capability};
  }
  return o;
}

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Best wall time of the batch's products on `threads` threads, each product's best over
// `rounds` rounds of the whole sequence (so that each runs after the one before it, as in a
// fit); seconds per product.
std::vector<double> product_seconds(std::vector<Operands>& ops, const std::vector<BatchProduct>& batch, int threads,
                                    int rounds) {
  std::vector<double> best(batch.size(), 1e9);
  set_thread_limit(threads);
  CallThreads call;
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t i = 0; i < batch.size(); ++i) {
      Operands& o = ops[i];
      const double t0 = now();
      product_into_on(threads, o.a, batch[i].ta, o.b, batch[i].tb, o.c, false, kernels::Epilogue{},
                      o.panels.empty() ? nullptr : &o.kept);
      best[i] = std::min(best[i], now() - t0);
    }
  }
  return best;
}

void report(const char* name, const std::vector<int>& widths, int batch_rows, int threads) {
  const kernels::GemmKernel& kernel = kernels::active_gemm_kernel();
  const std::vector<BatchProduct> batch = batch_products(widths, batch_rows);
  std::vector<Operands> ops;
  for (const BatchProduct& s : batch) ops.push_back(operands_of(s, kernel));
  const int rounds = 2000;
  product_seconds(ops, batch, threads, 200);  // the workers started and the caches warm
  const std::vector<double> one = product_seconds(ops, batch, 1, rounds);
  const std::vector<double> many = product_seconds(ops, batch, threads, rounds);
  std::printf("%s, batch %d, %d threads (%s kernel)\n", name, batch_rows, threads,
              kernels::capability_name(kernel.capability));
  std::printf("| product | m × n × k | strategy (T) | pieces | 1 thread µs | GFLOP/s | T threads µs | speed-up |\n");
  std::printf("|---|---|---|---:|---:|---:|---:|---:|\n");
  double sum_one = 0, sum_many = 0;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const BatchProduct& s = batch[i];
    const ProductStrategy strategy = product_strategy({s.m, s.n, s.k, s.ta, s.tb}, !ops[i].panels.empty(), threads,
                                                      kernel);
    const double flops = 2.0 * s.m * s.n * s.k;
    std::printf("| %s | %d × %d × %d | %s | %d | %.1f | %.0f | %.1f | %.2f |\n", s.what, s.m, s.n, s.k,
                strategy_name(strategy), product_cut(s.m, s.n, s.k, kernel, threads).pieces(), one[i] * 1e6,
                flops / one[i] * 1e-9, many[i] * 1e6, one[i] / many[i]);
    sum_one += one[i];
    sum_many += many[i];
  }
  std::printf("| all | | | | %.1f | | %.1f | %.2f |\n\n", sum_one * 1e6, sum_many * 1e6, sum_one / sum_many);
}

}  // namespace

int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::atoi(argv[1]) : 8;
  report("mid", {100, 256, 128, 10}, 200, threads);
  report("mnist", {784, 256, 128, 10}, 128, threads);
  return 0;
}
