#include <gtest/gtest.h>

#include <climits>
#include <new>
#include <stdexcept>

#include "core/graph.hpp"
#include "core/product.hpp"
#include "helpers.hpp"

using namespace talvex::core;

TEST(Tensor, ConstructorTakesValueAndZeroesGradient) {
  Matrix v = Matrix::Constant(2, 3, 1.5f);
  Tensor with(std::move(v), true);
  EXPECT_EQ(v.size(), 0);
  EXPECT_EQ(with.value.rows(), 2);
  EXPECT_TRUE(with.grad.isZero());
  EXPECT_EQ(with.grad.rows(), 2);
  Tensor without(Matrix::Ones(2, 3), false);
  EXPECT_EQ(without.grad.size(), 0);
}

TEST(Graph, StartsEmptyWithReservedTape) {
  Graph graph(true);
  EXPECT_EQ(graph.cursor(), 0);
  EXPECT_EQ(graph.arena_size(), 0);
  EXPECT_GE(graph.tape().capacity(), 10000u);
}

TEST(Graph, ResetHandsOutTheSameTensorsAgain) {
  Graph graph(true);
  Tensor* first = graph.make_tensor(2, 3, true);
  Tensor* second = graph.make_tensor(4, 1, false);
  EXPECT_NE(first, second);
  graph.reset();
  EXPECT_EQ(graph.cursor(), 0);
  EXPECT_EQ(graph.make_tensor(2, 3, true), first);
  EXPECT_EQ(graph.make_tensor(4, 1, false), second);
  EXPECT_EQ(graph.arena_size(), 2);
  EXPECT_GE(graph.tape().capacity(), 10000u);
}

// A graph without gradients reads borrowed rows where they are, and operations on them
// compute what they compute on a copy; rows with gaps between them are copied instead; a
// reset ends the borrowing.
TEST(Graph, BorrowedRowsAreReadInPlaceUntilReset) {
  Matrix X(4, 6);
  for (Eigen::Index i = 0; i < X.size(); ++i) X.data()[i] = 0.25f * static_cast<float>(i) - 2.0f;
  Graph graph(false);
  Tensor* rows = graph.borrow(X.middleRows(1, 2));
  EXPECT_EQ(graph.value_of(rows).data(), X.data() + 6);
  Tensor* w = graph.make_tensor(6, 3, false);
  w->value = Matrix::Constant(6, 3, 0.5f);
  w->value(2, 1) = -3.0f;
  Matrix expected(2, 3);
  product_into(Matrix(X.middleRows(1, 2)), false, w->value, false, expected, false);
  EXPECT_TRUE(talvex::testing::same(graph.matmul(rows, w)->value, expected));
  EXPECT_TRUE(talvex::testing::same(graph.relu(rows)->value, Matrix(X.middleRows(1, 2).cwiseMax(0.0f))));

  Tensor* gapped = graph.borrow(X.leftCols(3));
  EXPECT_NE(graph.value_of(gapped).data(), X.data());
  EXPECT_TRUE(talvex::testing::same(Matrix(graph.value_of(gapped)), Matrix(X.leftCols(3))));

  graph.reset();
  Tensor* again = graph.make_tensor(2, 2, false);
  EXPECT_EQ(again, rows);
  EXPECT_EQ(graph.value_of(again).data(), again->value.data());
}

TEST(Graph, ReuseWithFlagHandsOutAGradientThatReadsAsZeroEvenWhenShapeIsUnchanged) {
  Graph graph(true);
  Tensor* t = graph.make_tensor(2, 2, true);
  t->grad.setConstant(7.0f);
  graph.reset();
  ASSERT_EQ(graph.make_tensor(2, 2, true), t);
  EXPECT_TRUE(t->requires_grad);
  EXPECT_TRUE(t->grad_unset);  // no pass over the storage: the first contribution writes it
  settle_gradient(*t);
  EXPECT_FALSE(t->grad_unset);
  EXPECT_TRUE(t->grad.isZero());
}

TEST(Graph, ReuseWithoutFlagLeavesOldGradientAlone) {
  Graph graph(true);
  Tensor* t = graph.make_tensor(2, 2, true);
  t->grad.setConstant(7.0f);
  graph.reset();
  ASSERT_EQ(graph.make_tensor(3, 5, false), t);
  EXPECT_FALSE(t->requires_grad);
  EXPECT_EQ(t->value.rows(), 3);
  EXPECT_TRUE(talvex::testing::same(t->grad, Matrix::Constant(2, 2, 7.0f)));
}

TEST(Graph, DisabledGraphNeverHandsOutGradientTensors) {
  Graph graph(false);
  Tensor* t = graph.make_tensor(2, 2, true);
  EXPECT_FALSE(t->requires_grad);
  EXPECT_EQ(t->grad.size(), 0);
}

TEST(Graph, EmptyShapesAreValid) {
  Graph graph(true);
  Tensor* t = graph.make_tensor(0, 5, true);
  EXPECT_EQ(t->value.rows(), 0);
  EXPECT_EQ(t->value.cols(), 5);
  EXPECT_EQ(t->grad.cols(), 5);
}

TEST(Graph, StorageIsReplacedOnlyWhenElementCountChanges) {
  struct Case {
    int rows1, cols1, rows2, cols2;
    bool kept;
  };
  for (const Case& c : {Case{32, 8, 16, 8, false}, Case{16, 8, 32, 8, false}, Case{4, 8, 8, 4, true},
                        Case{4, 8, 4, 8, true}}) {
    Graph graph(true);
    Tensor* t = graph.make_tensor(c.rows1, c.cols1, true);
    const float* value = t->value.data();
    const float* grad = t->grad.data();
    graph.reset();
    graph.make_tensor(c.rows2, c.cols2, true);
    // A replaced block may come back at the same address, so only kept storage is checked
    // by address here; the allocation tests count the replacements.
    if (c.kept) {
      EXPECT_EQ(t->value.data(), value) << c.rows1 << "x" << c.cols1 << " -> " << c.rows2 << "x" << c.cols2;
      EXPECT_EQ(t->grad.data(), grad);
    }
    EXPECT_EQ(t->value.rows(), c.rows2);
    EXPECT_EQ(t->value.cols(), c.cols2);
  }
}

TEST(Graph, OverflowingElementCountRaisesBadAllocBeforeTouchingStorage) {
  Graph graph(true);
  Tensor* t = graph.make_tensor(4, 4, true);
  const float* storage = t->value.data();
  graph.reset();
  EXPECT_THROW(graph.make_tensor(65536, 32768, true), std::bad_alloc);
  EXPECT_THROW(graph.make_tensor(INT_MAX, 2, false), std::bad_alloc);
  EXPECT_EQ(graph.cursor(), 0);
  EXPECT_EQ(t->value.data(), storage);
  EXPECT_NO_THROW(graph.make_tensor(INT_MAX, 0, false));  // no elements
}

TEST(Graph, OverflowNamesTheElementCountAndTheLimit) {
  Matrix m = Matrix::Ones(2, 2);
  try {
    resize_checked(m, 70'000'000, 32, "predict: the result");
    ADD_FAILURE() << "no exception";
  } catch (const CountOverflow& e) {
    EXPECT_STREQ(e.what(),
                 "predict: the result would hold 2240000000 elements, more than the 2147483647 a signed 32-bit count "
                 "holds");
  }
  EXPECT_EQ(m.size(), 4);  // refused before the matrix was touched
}

TEST(Graph, NegativeSizesAreRejected) {
  Graph graph(true);
  EXPECT_THROW(graph.make_tensor(-1, 3, false), std::invalid_argument);
  EXPECT_THROW(graph.make_tensor(3, -1, true), std::invalid_argument);
  EXPECT_EQ(graph.arena_size(), 0);
}
