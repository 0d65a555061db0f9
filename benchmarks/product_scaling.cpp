// How the products of each benchmark workload are cut, and the speed-up the cut allows on
// more cores: each piece is timed alone on one thread (packing included, shared out as the
// product shares it), and T threads are assumed to take the pieces in turns, so a product
// lasts as long as its busiest thread. Built with -DKESTRIX_BUILD_BENCHMARKS=ON:
//   build/cpp/product_scaling
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "core/kernels/gemm.hpp"
#include "core/product.hpp"

using namespace talvex::core;

namespace {

double thread_seconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

struct Shape {
  int m, n, k;
  bool ta, tb;
};

// The products of one training batch of a network (forward, then both gradients of each
// layer but the input's), or of one 1024-row predict block.
std::vector<Shape> batch_products(const std::vector<int>& widths, int batch, bool training) {
  std::vector<Shape> shapes;
  for (std::size_t l = 0; l + 1 < widths.size(); ++l) {
    const int in = widths[l], out = widths[l + 1];
    shapes.push_back({batch, out, in, false, false});  // x · W
    if (!training) continue;
    shapes.push_back({in, out, batch, true, false});  // xᵀ · dy
    if (l > 0) shapes.push_back({batch, in, out, false, true});  // dy · Wᵀ
  }
  return shapes;
}

// Seconds each piece of the product takes alone on this thread, packing included (a
// product that is not cut: the whole of it, as product_into runs it; a product read in
// place packs nothing).
std::vector<double> piece_seconds(const Shape& s, const kernels::GemmKernel& kernel, const ProductCut& cut) {
  Matrix a = s.ta ? Matrix(Matrix::Random(s.k, s.m)) : Matrix(Matrix::Random(s.m, s.k));
  Matrix b = s.tb ? Matrix(Matrix::Random(s.n, s.k)) : Matrix(Matrix::Random(s.k, s.n));
  Matrix c(s.m, s.n);
  if (cut.pieces() == 1) {
    double best = 1e9;
    for (int r = 0; r < 50; ++r) {
      const double t0 = thread_seconds();
      for (int i = 0; i < 100; ++i) product_into(a, s.ta, b, s.tb, c, false);
      best = std::min(best, (thread_seconds() - t0) / 100);
    }
    return {best};
  }
  const kernels::Operand left{a.data(), static_cast<int>(a.cols()), s.ta};
  const kernels::Operand right{b.data(), static_cast<int>(b.cols()), s.tb};
  const int tiles = kernels::tile_count(s.m, kernel), panels = kernels::panel_count(s.n, kernel);
  const bool in_place = reads_in_place(s.n, s.ta, s.tb, kernel);
  float* pb = kernels::thread_workspace(0, kernels::packed_b_size(s.k, s.n, kernel));
  float* pa = kernels::thread_workspace(1, kernels::packed_a_size(s.m, s.k, kernel));
  double pack = 0.0;
  if (!in_place) {
    pack = 1e9;
    for (int r = 0; r < 5; ++r) {
      const double t0 = thread_seconds();
      kernel.pack_tiles(s.m, s.k, left, 0, tiles, pa);
      kernel.pack_panels(s.k, s.n, right, 0, panels, pb);
      pack = std::min(pack, thread_seconds() - t0);
    }
  }
  std::vector<double> pieces;
  for (int t = 0; t < cut.pieces(); ++t) {
    const ProductPiece p = product_piece(cut, t, tiles, panels);
    double best = 1e9;
    for (int r = 0; r < 5; ++r) {
      const double t0 = thread_seconds();
      if (in_place) {
        kernel.multiply_in_place(p.first_tile, p.end_tile, p.first_panel, p.end_panel, s.m, s.n, s.k, left, right,
                                 c.data(), s.n, false, kernels::Epilogue{});
      } else {
        kernel.multiply(p.first_tile, p.end_tile, p.first_panel, p.end_panel, s.m, s.n, s.k, pa, pb, c.data(), s.n,
                        false, kernels::Epilogue{});
      }
      best = std::min(best, thread_seconds() - t0);
    }
    pieces.push_back(best + pack / cut.pieces());  // packing is shared out as finely
  }
  return pieces;
}

// The time of the pieces on `threads` threads taking them in turns.
double time_on(const std::vector<double>& pieces, int threads) {
  std::vector<double> load(static_cast<std::size_t>(threads), 0.0);
  for (double p : pieces) *std::min_element(load.begin(), load.end()) += p;
  return *std::max_element(load.begin(), load.end());
}

}  // namespace

int main() {
  struct Workload {
    const char* name;
    std::vector<int> widths;
    int batch;
    bool training;
  };
  const Workload workloads[] = {{"tiny", {8, 32, 32, 1}, 16, true},
                                {"small", {64, 128, 10}, 32, true},
                                {"mnist", {784, 256, 128, 10}, 128, true},
                                {"wide", {784, 1024, 1024, 10}, 256, true},
                                {"predict", {784, 256, 10}, 1024, false}};
  const kernels::GemmKernel& kernel = kernels::active_gemm_kernel();
  std::printf("kernel %s; per workload: pieces of its largest product, one thread's rate on a piece,\n"
              "and the products' expected speed-up on T threads (a batch's products, weighted by time)\n\n",
              kernels::capability_name(kernel.capability));
  std::printf("| workload | pieces (largest product) | GFLOP/s of one thread on a piece | 2 | 4 | 8 | 16 |\n");
  std::printf("|---|---:|---:|---:|---:|---:|---:|\n");
  for (const Workload& w : workloads) {
    double one = 0, flops = 0, on[5] = {0, 0, 0, 0, 0};
    const int threads[] = {2, 4, 8, 16};
    int most_pieces = 0;
    for (const Shape& s : batch_products(w.widths, w.batch, w.training)) {
      const ProductCut cut = product_cut(s.m, s.n, s.k, kernel);
      const std::vector<double> pieces = piece_seconds(s, kernel, cut);
      double total = 0;
      for (double p : pieces) total += p;
      one += total;
      flops += 2.0 * s.m * s.n * s.k;
      for (int i = 0; i < 4; ++i) on[i] += time_on(pieces, threads[i]);
      most_pieces = std::max(most_pieces, cut.pieces());
    }
    std::printf("| %s | %d | %.0f | %.2f | %.2f | %.2f | %.2f |\n", w.name, most_pieces, flops / one / 1e9,
                one / on[0], one / on[1], one / on[2], one / on[3]);
  }
  return 0;
}
