#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "core/kernels/cpu.hpp"
#include "core/kernels/gemm.hpp"
#include "core/product.hpp"
#include "core/product_tuning.hpp"
#include "helpers.hpp"

using namespace talvex::core;
using kernels::Capability;
using talvex::testing::runnable_capabilities;

namespace {

// op(x) for the flag.
Matrix op(const Matrix& x, bool transposed) { return transposed ? Matrix(x.transpose()) : x; }

// A stored operand whose op() is rows × cols, with values of every magnitude so that the
// order of the sum shows in the last bits.
Matrix operand(int rows, int cols, bool transposed) {
  Matrix x = transposed ? Matrix(Matrix::Random(cols, rows)) : Matrix(Matrix::Random(rows, cols));
  for (Eigen::Index i = 0; i < x.size(); ++i) x.data()[i] *= std::ldexp(1.0f, static_cast<int>(i % 13) - 6);
  return x;
}

// The defined arithmetic, one element at a time: a chain over k in order, fused
// multiply-adds for the FMA kernels, a rounded product then a sum for the baseline one.
Matrix reference(const Matrix& a, const Matrix& b, const Matrix& start, bool accumulate, bool fused) {
  Matrix c(a.rows(), b.cols());
  for (Eigen::Index i = 0; i < c.rows(); ++i) {
    for (Eigen::Index j = 0; j < c.cols(); ++j) {
      float sum = accumulate ? start(i, j) : 0.0f;
      for (Eigen::Index p = 0; p < a.cols(); ++p) {
        sum = fused ? std::fma(a(i, p), b(p, j), sum) : sum + a(i, p) * b(p, j);
      }
      c(i, j) = sum;
    }
  }
  return c;
}

// Thread counts a product is done as on (product_into_on), whatever the pool has: between
// them they take every strategy the table's shapes can.
constexpr int kThreadCounts[] = {1, 2, 8, 16};

// product_into_on with op(b) packed first by the active kernel and kept for the product.
void product_with_kept_panels(int threads, const Matrix& a, bool ta, const Matrix& b, bool tb, Matrix& c,
                              bool accumulate, const kernels::Epilogue& finish = kernels::Epilogue{}) {
  const kernels::GemmKernel& kernel = kernels::active_gemm_kernel();
  const int k = static_cast<int>(tb ? b.cols() : b.rows()), n = static_cast<int>(tb ? b.rows() : b.cols());
  const kernels::Operand right{b.data(), static_cast<int>(b.cols()), tb};
  const kernels::PackedBuffer panels = kernels::packed_buffer(kernels::packed_b_size(k, n, kernel));
  kernel.pack_panels(k, n, right, 0, kernels::panel_count(n, kernel), panels.get());
  const KeptPanels kept{panels.get(), k, n, kernel.capability};
  product_into_on(threads, a, ta, b, tb, c, accumulate, finish, &kept);
}

// Restores the active capability when it goes out of scope.
class CapabilityScope {
 public:
  explicit CapabilityScope(Capability c) : saved_(kernels::active_capability()) { EXPECT_TRUE(kernels::set_capability(c)); }
  ~CapabilityScope() { kernels::set_capability(saved_); }

 private:
  Capability saved_;
};

// m, n, k, transpose a, transpose b: edges of every tile (one row, one column, odd sizes,
// k = 0), the network's three products, products large enough to be cut (their pieces
// packing the blocks they read, taken in runs of row blocks or of column blocks, or both
// operands packed first when there are more blocks than are tracked), and results one panel
// wide that are read in place, whole and in pieces, and one column wide (its rows as the
// lanes of the registers), from either layout of op(a).
using ProductCase = std::tuple<int, int, int, bool, bool>;

class Product : public ::testing::TestWithParam<ProductCase> {};

TEST_P(Product, EveryKernelGivesTheDefinedBitsAssignedAndAccumulated) {
  const auto [m, n, k, ta, tb] = GetParam();
  const Matrix a = operand(m, k, ta), b = operand(k, n, tb);
  const Matrix start = Matrix::Random(m, n);
  for (Capability capability : runnable_capabilities()) {
    SCOPED_TRACE(kernels::capability_name(capability));
    const CapabilityScope scope(capability);
    const bool fused = capability != Capability::baseline;
    for (bool accumulate : {false, true}) {
      const Matrix expected = reference(op(a, ta), op(b, tb), start, accumulate, fused);
      Matrix c = start;
      product_into(a, ta, b, tb, c, accumulate);
      EXPECT_TRUE(talvex::testing::same(c, expected)) << "accumulate " << accumulate;
      for (int threads : kThreadCounts) {
        Matrix shared = start, by_kept = start;
        product_into_on(threads, a, ta, b, tb, shared, accumulate);
        EXPECT_TRUE(talvex::testing::same_bits(shared, c)) << "accumulate " << accumulate << ", " << threads << " threads";
        // With panels packed beforehand and kept (as a dense layer keeps its weights).
        product_with_kept_panels(threads, a, ta, b, tb, by_kept, accumulate);
        EXPECT_TRUE(talvex::testing::same_bits(by_kept, c))
            << "accumulate " << accumulate << ", kept panels, " << threads << " threads";
      }
    }
  }
}

TEST_P(Product, EachRowIsTheProductOfThatRowAlone) {
  const auto [m, n, k, ta, tb] = GetParam();
  if (m < 2 || ta) return;
  const Matrix a = operand(m, k, false), b = operand(k, n, tb);
  Matrix whole(m, n);
  product_into(a, false, b, tb, whole, false);
  for (int i : {0, m / 2, m - 1}) {
    Matrix row(1, n);
    product_into(a.middleRows(i, 1), false, b, tb, row, false);
    EXPECT_TRUE(talvex::testing::same(row, whole.middleRows(i, 1))) << "row " << i;
  }
}

// act(row[j] + z) for every element z of c, as the separate bias and activation passes do.
Matrix bias_and_activation(const Matrix& c, const Matrix& row, bool leaky, float alpha) {
  Matrix y(c.rows(), c.cols());
  for (Eigen::Index i = 0; i < c.rows(); ++i) {
    for (Eigen::Index j = 0; j < c.cols(); ++j) {
      const float z = row(0, j) + c(i, j);
      y(i, j) = leaky ? (z > 0.0f ? z : z * alpha) : (z < 0.0f ? 0.0f : z);
    }
  }
  return y;
}

// On every capability and for each activation (ReLU, leaky, leaky of slope 0), the product
// of the case finished by finish_for(c, leaky, alpha) (c being the matrix it writes) gives the
// bits of expected(plain product, leaky, alpha), directly and by kept panels.
template <class FinishFor, class Expected>
void expect_finished_bits(const ProductCase& pc, FinishFor&& finish_for, Expected&& expected) {
  const auto [m, n, k, ta, tb] = pc;
  const Matrix a = operand(m, k, ta), b = operand(k, n, tb);
  for (Capability capability : runnable_capabilities()) {
    SCOPED_TRACE(kernels::capability_name(capability));
    const CapabilityScope scope(capability);
    Matrix plain(m, n);
    product_into(a, ta, b, tb, plain, false);
    for (const auto& [leaky, alpha] : {std::pair{false, 0.0f}, std::pair{true, 0.2f}, std::pair{true, 0.0f}}) {
      const Matrix want = expected(plain, leaky, alpha);
      for (int threads : kThreadCounts) {
        Matrix c = Matrix::Constant(m, n, 7.0f), by_kept = Matrix::Constant(m, n, 7.0f);
        product_into_on(threads, a, ta, b, tb, c, false, finish_for(c, leaky, alpha));
        EXPECT_TRUE(talvex::testing::same_bits(c, want)) << "leaky " << leaky << " alpha " << alpha << ", " << threads;
        product_with_kept_panels(threads, a, ta, b, tb, by_kept, false, finish_for(by_kept, leaky, alpha));
        EXPECT_TRUE(talvex::testing::same_bits(by_kept, want))
            << "kept panels, leaky " << leaky << " alpha " << alpha << ", " << threads;
      }
    }
  }
}

TEST_P(Product, TheEpilogueGivesTheBitsOfTheBiasAndActivationPassesAfterwards) {
  const int n = std::get<1>(GetParam());
  // A bias row with NaN, infinities, signed zeros and large values of both signs, so that
  // every branch of the activations shows, in every column position of a tile.
  const float specials[] = {std::nanf(""), -INFINITY, INFINITY, -0.0f, 0.0f, -1e30f, 1e30f, 1e-45f, -1e-45f};
  Matrix row = Matrix::Random(1, n);
  for (int j = 0; j < n; j += 3) row(0, j) = specials[(j / 3) % 9];
  expect_finished_bits(
      GetParam(), [&](const Matrix&, bool leaky, float alpha) { return kernels::Epilogue{row.data(), leaky, alpha}; },
      [&](const Matrix& plain, bool leaky, float alpha) { return bias_and_activation(plain, row, leaky, alpha); });
}

// 0 + (y > 0 ? z : slope · z) for every element z of c, as activation_backward computes the
// gradient through an activation with output y.
Matrix through_activation(const Matrix& c, const Matrix& y, bool leaky, float alpha) {
  Matrix dz(c.rows(), c.cols());
  for (Eigen::Index i = 0; i < c.size(); ++i) {
    const float z = c.data()[i];
    dz.data()[i] = 0.0f + (y.data()[i] > 0.0f ? z : (leaky ? alpha * z : 0.0f));
  }
  return dz;
}

TEST_P(Product, TheMaskGivesTheBitsOfTheActivationGradientAfterwards) {
  const int m = std::get<0>(GetParam()), n = std::get<1>(GetParam());
  // An activation's output with zeros of both signs, NaN and positive values, in every column
  // position of a tile.
  const float specials[] = {0.0f, -0.0f, std::nanf(""), 1e-45f, 3.0f};
  Matrix y = Matrix::Random(m, n);
  for (Eigen::Index i = 0; i < y.size(); i += 2) y.data()[i] = specials[(i / 2) % 5];
  auto mask_for = [&](const Matrix& c, bool leaky, float alpha) {
    kernels::Epilogue mask;
    mask.masks = true;
    mask.leaky = leaky;
    mask.alpha = alpha;
    mask.mask_offset = reinterpret_cast<std::intptr_t>(y.data()) - reinterpret_cast<std::intptr_t>(c.data());
    return mask;
  };
  expect_finished_bits(GetParam(), mask_for, [&](const Matrix& plain, bool leaky, float alpha) {
    return through_activation(plain, y, leaky, alpha);
  });
}

const std::vector<ProductCase> kShapes = {
    ProductCase{1, 1, 1, false, false}, ProductCase{1, 33, 7, false, false},
    ProductCase{17, 1, 9, false, true}, ProductCase{15, 17, 19, true, true},
    ProductCase{29, 65, 300, true, false}, ProductCase{5, 6, 0, false, false},
    ProductCase{16, 32, 8, false, false}, ProductCase{16, 8, 32, false, true},
    ProductCase{8, 32, 16, true, false}, ProductCase{300, 250, 531, false, false},
    ProductCase{256, 784, 300, false, true}, ProductCase{784, 256, 128, true, false},
    ProductCase{20, 3000, 200, false, false}, ProductCase{700, 32, 50, false, false},
    ProductCase{1500, 10, 600, false, false}, ProductCase{20000, 64, 8, false, false},
    // one column wide: the rows in the lanes
    ProductCase{33, 1, 20, true, false}, ProductCase{70, 1, 19, false, true},
    ProductCase{3000, 1, 300, false, false}, ProductCase{2900, 1, 301, true, false},
    // op(b) the larger, op(a) read in place: each piece packs panels of its own
    ProductCase{128, 256, 784, false, false}, ProductCase{40, 200, 96, true, true},
    // both operands small enough to be read where they are (mnist's h1·W2), and a batch's
    // products with a piece for each of 8 threads (a 200-row batch by a 100 × 256 layer, and
    // its weight gradient)
    ProductCase{128, 128, 256, false, false}, ProductCase{200, 256, 100, false, false},
    ProductCase{100, 256, 200, true, false},
    // a left operand large enough to be packed by kept panels
    ProductCase{700, 40, 400, false, false},
    // one to eight rows by many panels (taken several panels at a time, a few
    // rows a pass, with a short last group of panels and a partial last panel)
    ProductCase{1, 300, 70, false, false}, ProductCase{2, 200, 45, true, false},
    ProductCase{3, 250, 40, false, false}, ProductCase{4, 130, 33, true, false},
    ProductCase{7, 200, 29, false, false}, ProductCase{8, 170, 61, false, false},
    // a transposed operand of one row or one column, read untransposed
    ProductCase{16, 32, 1, false, true}, ProductCase{32, 20, 1, true, true},
    ProductCase{13, 1, 7, true, true},
    // one piece with an operand too large for the small product: both packed, then multiplied
    ProductCase{20, 40, 600, false, true},
    // too large to pack whole: in chunks of depth and columns, and of rows
    ProductCase{7, 1100, 4100, true, false}, ProductCase{4200, 20, 1030, false, true}};

INSTANTIATE_TEST_SUITE_P(Shapes, Product, ::testing::ValuesIn(kShapes));

// The table's shapes, on the thread counts the tests run them on, with and without kept
// panels, take every strategy on every kernel: each runner's bits are checked above.
TEST(ProductStrategy, TheShapesTestedTakeEveryStrategyOnEveryKernel) {
  const std::pair<ProductStrategy, const char*> all[] = {
      {ProductStrategy::small, "small"},           {ProductStrategy::in_chunks, "in_chunks"},
      {ProductStrategy::one_panel, "one_panel"},   {ProductStrategy::kept_panels, "kept_panels"},
      {ProductStrategy::both_in_place, "both_in_place"}, {ProductStrategy::own_panels, "own_panels"},
      {ProductStrategy::packed_whole, "packed_whole"},   {ProductStrategy::packed, "packed"}};
  for (Capability capability : {Capability::baseline, Capability::avx2, Capability::avx512}) {
    SCOPED_TRACE(kernels::capability_name(capability));
    std::vector<ProductStrategy> taken;
    for (const auto& [m, n, k, ta, tb] : kShapes) {
      for (int threads : kThreadCounts) {
        for (bool kept : {false, true}) {
          taken.push_back(product_strategy(ProductShape{m, n, k, ta, tb}, kept, threads, kernels::gemm_kernel(capability)));
        }
      }
    }
    for (const auto& [strategy, name] : all) {
      EXPECT_TRUE(std::find(taken.begin(), taken.end(), strategy) != taken.end()) << name;
    }
  }
}

TEST(Product, TransposedRowsWithAStrideAreReadWhereTheirElementsAre) {
  // op(b) and op(a) one row each, transposed from a column of a wider matrix: their
  // elements lie a row apart, unlike those of a stored vector.
  using Strided = Eigen::Ref<const Matrix, 0, Eigen::OuterStride<>>;
  const Matrix wide = operand(32, 5, false), x = operand(16, 1, false), y = operand(32, 7, false);
  const Strided column = wide.middleCols(2, 1);
  for (Capability capability : runnable_capabilities()) {
    SCOPED_TRACE(kernels::capability_name(capability));
    const CapabilityScope scope(capability);
    const bool fused = capability != Capability::baseline;
    Matrix by_row(16, 32), row_by(1, 7);
    product_into(x, false, column, true, by_row, false);
    EXPECT_TRUE(talvex::testing::same(by_row, reference(x, Matrix(column.transpose()), by_row, false, fused)));
    product_into(column, true, y, false, row_by, false);
    EXPECT_TRUE(talvex::testing::same(row_by, reference(Matrix(column.transpose()), y, row_by, false, fused)));
  }
}

TEST(ProductCut, CoversTheResultOnAnyThreadCount) {
  const kernels::GemmKernel& kernel = kernels::active_gemm_kernel();
  for (const auto& [m, n, k] : std::vector<std::tuple<int, int, int>>{{16, 32, 8},
                                                                      {200, 256, 100},
                                                                      {128, 256, 784},
                                                                      {784, 256, 128},
                                                                      {1024, 256, 784},
                                                                      {256, 1024, 1024},
                                                                      {3, 5000, 4000}}) {
    for (int threads : kThreadCounts) {
      const ProductCut cut = product_cut(m, n, k, kernel, threads);
      const int tiles = kernels::tile_count(m, kernel), panels = kernels::panel_count(n, kernel);
      ASSERT_GE(cut.pieces(), 1);
      EXPECT_GE(cut.tile_step * cut.tile_blocks, tiles);
      EXPECT_LT(cut.tile_step * (cut.tile_blocks - 1), tiles);
      EXPECT_GE(cut.panel_step * cut.panel_blocks, panels);
      EXPECT_LT(cut.panel_step * (cut.panel_blocks - 1), panels);
      EXPECT_LE(cut.pack_a_pieces, tiles);
      EXPECT_LE(cut.pack_b_pieces, panels);
    }
  }
  // Large products are cut for at least 16 threads, whatever the number running now.
  EXPECT_GE(product_cut(256, 1024, 1024, kernel).pieces(), 16);
  EXPECT_GE(product_cut(3, 5000, 4000, kernel).pieces(), 16);
  EXPECT_EQ(product_cut(16, 32, 8, kernel, 8).pieces(), 1);
  // A product with work enough for every thread gives each a piece (a 200-row batch by a
  // 100 × 256 layer on 8 threads); one without keeps the cut it has on one thread.
  const ProductTuning& tuning = product_tuning(kernel);
  const int panels = kernels::panel_count(256, kernel), tiles = kernels::tile_count(200, kernel);
  const int threads = std::min(8, panels * tiles);
  ASSERT_GE(2.0 * 200 * 256 * 100, threads * tuning.shared_piece_flops);
  EXPECT_GE(product_cut(200, 256, 100, kernel, threads).pieces(), threads);
  ASSERT_LT(2.0 * 200 * 64 * 100, 8 * tuning.shared_piece_flops);
  EXPECT_EQ(product_cut(200, 64, 100, kernel, 8).pieces(), product_cut(200, 64, 100, kernel, 1).pieces());
}

// The threads take their pieces in runs of the larger operand's blocks when each can have a
// block of it, and otherwise pack both operands first (one thread, too few or too many
// blocks). Shapes of the AVX-512 tile (14 × 32): the mnist network's first product (4 × 8
// pieces), its first weight gradient (4 × 4), its second product (1 × 4), a tall one (80 × 1).
TEST(ProductCut, TheThreadsTakeRunsOfTheLargerOperandsBlocksWhenEachCanHaveOne) {
  const kernels::GemmKernel& kernel = kernels::gemm_kernel(Capability::avx512);
  if (kernel.capability != Capability::avx512) GTEST_SKIP() << "a build without the AVX-512 tile";
  struct Case {
    int m, n, k;
    bool packs_b;
    int threads;
    Home expected;
  };
  for (const Case& c : {Case{128, 256, 784, true, 2, Home::b}, Case{128, 256, 784, true, 1, Home::none},
                        Case{128, 256, 784, true, 8, Home::b}, Case{128, 256, 784, true, 16, Home::none},
                        Case{128, 256, 784, false, 2, Home::a}, Case{784, 256, 128, true, 2, Home::a},
                        Case{784, 256, 128, false, 4, Home::a}, Case{128, 128, 256, true, 8, Home::none},
                        Case{20000, 64, 8, true, 2, Home::none}}) {
    const ProductCut cut = product_cut(c.m, c.n, c.k, kernel);
    EXPECT_EQ(home_operand(cut, c.m, c.n, c.k, c.packs_b, c.threads, kernel), c.expected)
        << c.m << "x" << c.k << " by " << c.k << "x" << c.n << " on " << c.threads << " threads, cut "
        << cut.tile_blocks << " x " << cut.panel_blocks;
  }
}

TEST(Capability, NamesRoundTripAndTheBestCanBeSet) {
  for (Capability c : kernels::kCapabilities) {
    EXPECT_EQ(kernels::parse_capability(kernels::capability_name(c)), c);
  }
  EXPECT_FALSE(kernels::parse_capability("sse9").has_value());
  const CapabilityScope scope(kernels::best_capability());
  EXPECT_EQ(kernels::active_capability(), kernels::best_capability());
  // Another architecture's sets are refused however they order in the enum; the kernel
  // record of a set in use is that set's.
  for (Capability c : kernels::kCapabilities) {
    EXPECT_EQ(kernels::set_capability(c), kernels::runs(c)) << kernels::capability_name(c);
    if (kernels::runs(c)) EXPECT_EQ(kernels::active_gemm_kernel().capability, c) << kernels::capability_name(c);
  }
}

}  // namespace
