#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "core/kernels/gemm.hpp"
#include "core/parallel.hpp"
#include "core/product.hpp"
#include "helpers.hpp"

using namespace talvex::core;

namespace {

// op(x) for the flag.
Matrix op(const Matrix& x, bool transposed) { return transposed ? Matrix(x.transpose()) : x; }

// A stored operand whose op() is rows × cols.
Matrix operand(int rows, int cols, bool transposed) {
  return transposed ? Matrix(Matrix::Random(cols, rows)) : Matrix(Matrix::Random(rows, cols));
}

// m, n, k, transpose a, transpose b: the forward product and both gradient products of
// small and shared sizes, cut by rows and by columns, and an empty inner dimension.
using ProductCase = std::tuple<int, int, int, bool, bool>;

class ProductInto : public ::testing::TestWithParam<ProductCase> {};

TEST_P(ProductInto, MatchesEigensProductAndAccumulates) {
  const auto [m, n, k, ta, tb] = GetParam();
  const Matrix a = operand(m, k, ta), b = operand(k, n, tb);
  const Matrix expected = op(a, ta) * op(b, tb);
  Matrix assigned = Matrix::Constant(m, n, 7.0f);  // overwritten, never read
  product_into(a, ta, b, tb, assigned, false);
  EXPECT_TRUE(talvex::testing::near(assigned, expected, 1e-4f));
  Matrix accumulated = Matrix::Ones(m, n);
  product_into(a, ta, b, tb, accumulated, true);
  EXPECT_TRUE(talvex::testing::near(accumulated, (expected.array() + 1.0f).matrix(), 1e-4f));
}

TEST_P(ProductInto, SharedPiecesGiveTheBitsOfTheSamePiecesRunInOrder) {
  const auto [m, n, k, ta, tb] = GetParam();
  const Matrix a = operand(m, k, ta), b = operand(k, n, tb);
  Matrix shared(m, n);
  product_into(a, ta, b, tb, shared, false);
  // The same cut, each piece on this thread: what one thread computes.
  const ProductCut cut = product_cut(m, n, k);
  const int lda = static_cast<int>(a.cols()), ldb = static_cast<int>(b.cols());
  Matrix serial(m, n);
  for (int t = 0; t < cut.pieces; ++t) {
    const int begin = t * cut.step, total = cut.by_rows ? m : n;
    const int count = std::min(cut.step, total - begin);
    if (cut.by_rows) {
      const float* rows_of_a = a.data() + (ta ? begin : begin * lda);
      kernels::gemm(count, n, k, {rows_of_a, lda, ta}, {b.data(), ldb, tb}, serial.data() + begin * n, n, false);
    } else {
      const float* cols_of_b = b.data() + (tb ? begin * ldb : begin);
      kernels::gemm(m, count, k, {a.data(), lda, ta}, {cols_of_b, ldb, tb}, serial.data() + begin, n, false);
    }
  }
  EXPECT_TRUE(talvex::testing::same(shared, serial));
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, ProductInto,
    ::testing::Values(ProductCase{2, 4, 3, false, false}, ProductCase{16, 32, 8, false, false},
                      ProductCase{300, 250, 200, false, false}, ProductCase{256, 784, 1024, false, true},
                      ProductCase{784, 256, 128, true, false}, ProductCase{20, 3000, 200, false, false},
                      ProductCase{130, 70, 90, true, true}, ProductCase{5, 6, 0, false, false}));

TEST(ProductCut, DependsOnTheShapeAloneAndCoversIt) {
  for (const auto& [m, n, k] : std::vector<std::tuple<int, int, int>>{
           {16, 32, 8}, {128, 256, 784}, {784, 256, 128}, {1024, 256, 784}, {256, 1024, 1024}, {1025, 10, 5000}}) {
    const ProductCut cut = product_cut(m, n, k);
    const int total = cut.by_rows ? m : n;
    ASSERT_GE(cut.pieces, 1);
    EXPECT_GE(cut.step * cut.pieces, total) << m << "x" << n << "x" << k;
    EXPECT_LT(cut.step * (cut.pieces - 1), total) << m << "x" << n << "x" << k;
    if (cut.pieces > 1) EXPECT_EQ(cut.step % 16, 0);
  }
  // Products large enough to share are cut even when only one thread runs them.
  EXPECT_GT(product_cut(256, 1024, 1024).pieces, 1);
  EXPECT_EQ(product_cut(16, 32, 8).pieces, 1);
}

}  // namespace
