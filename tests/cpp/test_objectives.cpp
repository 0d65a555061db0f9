/*
 * Checks the value and the gradient of the two losses and of the L2 penalty against numbers worked
 * by hand, finite differences and edge inputs such as empty batches. A test builds prediction and
 * target tensors, calls compute, then reads the returned loss and the gradient left in the
 * prediction's grad. The losses overwrite that gradient, while the regularizer adds to it, so the
 * two kinds of test prepare grad differently. Many comparisons are exact, which makes the order of
 * float additions part of what is tested.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include "core/kernels/elementwise.hpp"
#include "core/losses.hpp"
#include "core/regularizer.hpp"
#include "helpers.hpp"

using namespace talvex::core;
using talvex::testing::mat;
using talvex::testing::near;
using talvex::testing::same;

namespace {

// One row of a table of examples: the inputs, then the loss and the d(loss)/d(prediction) expected
// from them. A tolerance of 0 selects exact comparison in expect_case, for results whose rounding
// is fully determined.
struct LossCase {
  const char* name;
  Matrix prediction, target;
  float loss;
  Matrix gradient;
  float tol;  // 0: exact
};

// Runs one example through a loss and also checks that compute leaves both input values as they
// were.
void expect_case(Loss& loss, const LossCase& c) {
  // The tensors get copies, so the matrices in c remain a reference for the checks on p.value and
  // t.value below. Only the prediction asks for a gradient.
  Tensor p(Matrix(c.prediction), true), t(Matrix(c.target), false);
  const float value = loss.compute(&p, &t);
  if (c.tol == 0) {
    EXPECT_EQ(value, c.loss) << c.name;
    EXPECT_TRUE(same(p.grad, c.gradient)) << c.name;
  } else {
    EXPECT_NEAR(value, c.loss, c.tol) << c.name;
    EXPECT_TRUE(near(p.grad, c.gradient, c.tol)) << c.name;
  }
  EXPECT_TRUE(same(p.value, c.prediction)) << c.name;
  EXPECT_TRUE(same(t.value, c.target)) << c.name;
}

// d(loss)/d(prediction) by central differences, in double.
Matrix numeric_gradient(Loss& loss, const Matrix& prediction, const Matrix& target) {
  Matrix g(prediction.rows(), prediction.cols());
  for (Eigen::Index i = 0; i < prediction.size(); ++i) {
    // The step is a compromise: the losses return floats, so with a much smaller h the rounding of
    // the two results would dominate their difference.
    const float h = 1e-2f;
    // Fresh tensors for each element keep one perturbation from leaking into the next.
    Tensor up(Matrix(prediction), false), down(Matrix(prediction), false), t(Matrix(target), false);
    up.value.data()[i] += h;
    down.value.data()[i] -= h;
    g.data()[i] = static_cast<float>((static_cast<double>(loss.compute(&up, &t)) - loss.compute(&down, &t)) / (2.0 * h));
  }
  return g;
}

}  // namespace

TEST(MSELoss, Examples) {
  MSELoss loss;
  // The loss is the sum of squares over the number of rows, not of elements: 1 + 4 + 9 + 16 = 30,
  // over 2 rows, is 15. The gradient is 2 * difference / rows, so with two rows it equals the
  // difference itself, and with three rows a difference of -0.5 gives -1/3.
  const LossCase cases[] = {
      {"divides by rows", mat({{1, 2}, {3, 4}}), mat({{0, 0}, {0, 0}}), 15.0f, mat({{1, 2}, {3, 4}}), 0},
      {"single column", mat({{0.5f}, {1.5f}, {2.0f}}), mat({{1}, {1}, {1}}), 0.5f,
       mat({{-1.0f / 3.0f}, {1.0f / 3.0f}, {2.0f / 3.0f}}), 0},
      {"perfect", mat({{1, -2}}), mat({{1, -2}}), 0.0f, mat({{0, 0}}), 0},
  };
  for (const LossCase& c : cases) expect_case(loss, c);
}

// Fixes the order in which squares are added, so that the loss has the same bits whatever vector
// width is used. With one row and a zero target the loss is the plain sum of squares.
TEST(MSELoss, SumsInGroupsOfFourOnEveryCpu) {
  // Squares of 2^24 and ones: where each 1 joins decides whether it survives rounding.
  struct Case {
    std::vector<float> row;
    float sum;
  };
  // Above 2^24 neighbouring floats are 2 apart, so 2^24 + 1 falls back to 2^24 while 2^24 + (1 +
  // 1) is kept. In a group of four, elements 0 and 2 are joined, then 1 and 3, then the two
  // halves.
  const Case cases[] = {
      {{4096, 1, 0}, 16777216.0f},                   // fewer than four: in order, the 1 is lost
      {{4096, 1, 0, 1, 1}, 16777220.0f},             // (2^24 + 0) + (1 + 1), then + 1 ties to even
      {{4096, 1, 0, 1, 0, 1, 0, 1, 1}, 16777220.0f},  // two lanes of groups joined first: 2^24 + 4
      {{4096, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1, 1}, 16777222.0f},  // a whole group after the pairs: 2^24 + 6
  };
  MSELoss loss;
  for (const Case& c : cases) {
    Tensor p(Matrix::Map(c.row.data(), 1, static_cast<Eigen::Index>(c.row.size())), false);
    Tensor t(Matrix::Zero(1, static_cast<Eigen::Index>(c.row.size())), false);
    EXPECT_EQ(loss.compute(&p, &t), c.sum) << c.row.size() << " elements";
  }
}

TEST(MSELoss, LeavesGradientAloneWithoutRequiresGrad) {
  MSELoss loss;
  Tensor p(mat({{1, 2}}), false), t(mat({{0, 0}}), false);
  // The odd 3x1 shape shows that the gradient is neither resized nor written.
  p.grad = Matrix::Constant(3, 1, 9.0f);
  EXPECT_EQ(loss.compute(&p, &t), 5.0f);
  EXPECT_TRUE(same(p.grad, Matrix::Constant(3, 1, 9.0f)));
}

TEST(MSELoss, ReplacesAGradientOfAnotherShapeAndHandlesEmptyBatches) {
  MSELoss loss;
  Tensor p(mat({{1, 2}}), true), t(mat({{0, 1}}), false);
  // The stale 3x3 gradient must vanish entirely: both differences are 1 and there is one row, so
  // the result is 2 * 1 / 1 in a 1x2 matrix.
  p.grad = Matrix::Constant(3, 3, 9.0f);
  loss.compute(&p, &t);
  EXPECT_TRUE(same(p.grad, mat({{2, 2}})));
  // Two rows without columns give 0 / 2 = 0, but zero rows give 0 / 0, which is NaN rather than an
  // error.
  Tensor no_cols(Matrix(2, 0), true), no_cols_t(Matrix(2, 0), false);
  EXPECT_EQ(loss.compute(&no_cols, &no_cols_t), 0.0f);
  Tensor no_rows(Matrix(0, 2), true), no_rows_t(Matrix(0, 2), false);
  EXPECT_TRUE(std::isnan(loss.compute(&no_rows, &no_rows_t)));
}

TEST(SoftmaxCrossEntropyLoss, Examples) {
  SoftmaxCrossEntropyLoss loss;
  // The gradient is (softmax - target) / rows: equal logits give 0.5 each, so a target of {1, 0}
  // yields {-0.5, 0.5}. Logits near 1000 must match the small ones, since only their differences
  // count. With {0, -200} the probability underflows to 0, yet the loss must be 200, not the
  // infinity that log(0) would bring. A zero target row adds no loss but still counts in the
  // divisor and still receives a gradient.
  const LossCase cases[] = {
      {"two classes", mat({{0, 0}}), mat({{1, 0}}), 0.6931472f, mat({{-0.5f, 0.5f}}), 0},
      {"two rows", mat({{0, 0}, {0, 0}}), mat({{1, 0}, {0, 1}}), 0.6931472f, mat({{-0.25f, 0.25f}, {0.25f, -0.25f}}), 0},
      {"small logits", mat({{1, 2, 3}}), mat({{0, 0, 1}}), 0.4076059f, mat({{0.0900306f, 0.2447285f, -0.3347590f}}), 1e-6f},
      {"large logits", mat({{1000, 1001, 1002}}), mat({{0, 0, 1}}), 0.4076059f,
       mat({{0.0900306f, 0.2447285f, -0.3347590f}}), 1e-6f},
      {"underflowing probability", mat({{0, -200}}), mat({{0, 1}}), 200.0f, mat({{1, -1}}), 0},
      {"zero target row", mat({{0, 0}, {0, 0}}), mat({{1, 0}, {0, 0}}), 0.6931472f / 2.0f,
       mat({{-0.25f, 0.25f}, {0.25f, 0.25f}}), 1e-7f},
  };
  for (const LossCase& c : cases) expect_case(loss, c);
}

// The softmax's exponentials: within 1.25 units in the last place of e^x (in double) across
// the floats, subnormal results included; the edges exact; a lane of a vector gives what the
// element alone gives.
TEST(SoftmaxCrossEntropyLoss, ExponentialsAreCloseAndTheSameInEveryLane) {
  std::vector<float> x;
  // Walks the bit patterns of the floats with an odd stride, so exponents, signs and low mantissa
  // bits all vary. The counter has 64 bits because a 32-bit one could never reach the limit of
  // 2^32.
  for (std::uint64_t b = 0; b < (1ull << 32); b += 4099) {
    const std::uint32_t bits = static_cast<std::uint32_t>(b);
    float v;
    std::memcpy(&v, &bits, sizeof v);
    // The range reaches past both ends, where e^x overflows to infinity and where it rounds to
    // zero. NaN patterns fail both comparisons and drop out here.
    if (v > -110.0f && v < 95.0f) x.push_back(v);
  }
  std::vector<float> y(x.size());
  kernels::exp_floats(x.data(), y.data(), static_cast<kernels::Size>(x.size()));
  int far = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double exact = std::exp(static_cast<double>(x[i]));
    const float rounded = static_cast<float>(exact);
    // At the two ends a relative error means nothing, so the result must equal the rounded value
    // or lie closer to the exact one than the smallest subnormal, 2^-149.
    if (std::isinf(rounded) || rounded == 0.0f) {
      far += y[i] != rounded && std::fabs(y[i] - exact) >= std::ldexp(1.0, -149);
      continue;
    }
    // Spacing of floats around the result: for 1.0 it is 2^(0 - 23). The floor of -126 gives
    // subnormal results their fixed spacing of 2^-149.
    const double unit = std::ldexp(1.0, std::max(std::ilogb(rounded), -126) - 23);
    // Written as a negated less-than so that a NaN result counts as far.
    far += !(std::fabs(y[i] - exact) < 1.25 * unit);
  }
  EXPECT_EQ(far, 0) << "of " << x.size();

  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  const std::vector<float> edges = {0.0f, -0.0f, -inf, inf, -200.0f, 100.0f, nan, -nan};
  const std::vector<float> expected = {1.0f, 1.0f, 0.0f, inf, 0.0f, inf, nan, -nan};
  std::vector<float> at_edges(edges.size());
  kernels::exp_floats(edges.data(), at_edges.data(), static_cast<kernels::Size>(edges.size()));
  for (std::size_t i = 0; i < edges.size(); ++i) {
    // Compares bytes because NaN never equals itself, and because the sign of a NaN input has to
    // survive.
    EXPECT_TRUE(std::memcmp(&at_edges[i], &expected[i], sizeof(float)) == 0) << "e^" << edges[i] << " gave " << at_edges[i];
  }

  // The stride of 997 is odd, so the sampled positions land in different lanes of the long call,
  // while a call with one element has no neighbours.
  for (std::size_t i = 0; i < 37; ++i) {
    float alone;
    kernels::exp_floats(&x[i * 997], &alone, 1);
    EXPECT_TRUE(std::memcmp(&alone, &y[i * 997], sizeof alone) == 0) << "e^" << x[i * 997];
  }
}

TEST(SoftmaxCrossEntropyLoss, WithoutRequiresGradLeavesShiftedLogits) {
  SoftmaxCrossEntropyLoss loss;
  Tensor p(mat({{1, 3}}), false), t(mat({{0, 1}}), false);
  p.grad = Matrix::Constant(4, 4, 5.0f);
  loss.compute(&p, &t);
  // The loss uses the prediction's grad as working storage even when no gradient is wanted: it is
  // resized from 4x4 and left holding the logits minus their row maximum, here {1 - 3, 3 - 3}.
  // Callers cannot count on grad being untouched, unlike with MSELoss.
  EXPECT_TRUE(same(p.grad, mat({{-2, 0}})));
}

TEST(SoftmaxCrossEntropyLoss, EmptyBatchGivesNaN) {
  SoftmaxCrossEntropyLoss loss;
  Tensor p(Matrix(0, 3), true), t(Matrix(0, 3), false);
  EXPECT_TRUE(std::isnan(loss.compute(&p, &t)));
  // The gradient still takes the prediction's shape, 0x3.
  EXPECT_EQ(p.grad.rows(), 0);
  EXPECT_EQ(p.grad.cols(), 3);
}

TEST(Losses, GradientsMatchFiniteDifferences) {
  MSELoss mse;
  SoftmaxCrossEntropyLoss softmax;
  const Matrix prediction = mat({{0.3f, -1.2f, 2.0f}, {1.5f, 0.1f, -0.4f}});
  // Targets need not be one-hot: the first row spreads its weight over three classes.
  const Matrix soft_target = mat({{0.2f, 0.3f, 0.5f}, {1.0f, 0.0f, 0.0f}});
  for (Loss* loss : {static_cast<Loss*>(&mse), static_cast<Loss*>(&softmax)}) {
    Tensor p(Matrix(prediction), true), t(Matrix(soft_target), false);
    loss->compute(&p, &t);
    EXPECT_TRUE(near(p.grad, numeric_gradient(*loss, prediction, soft_target), 2e-3f));
  }
}

TEST(Losses, RefuseMismatchedShapes) {
  MSELoss mse;
  SoftmaxCrossEntropyLoss softmax;
  Tensor p(Matrix::Zero(2, 3), true), t(Matrix::Zero(2, 2), false), no_cols(Matrix(2, 0), true),
      no_cols_t(Matrix(2, 0), false);
  EXPECT_THROW(mse.compute(&p, &t), std::invalid_argument);
  EXPECT_THROW(softmax.compute(&p, &t), std::invalid_argument);
  // Softmax refuses rows without columns, whereas MSELoss accepts the same shape and returns 0.
  EXPECT_THROW(softmax.compute(&no_cols, &no_cols_t), std::invalid_argument);
  // No FAIL is needed after the call, because the same call was already required to throw above.
  try {
    mse.compute(&p, &t);
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "MSELoss expects prediction and target of the same shape, got 2x3 and 2x2");
  }
}

TEST(L2Regularizer, PenaltyAndAccumulatedGradient) {
  const float l2 = 1e-4f;
  L2Regularizer reg(l2);
  // The frozen tensor has a large weight and a nonzero gradient, so including it by mistake would
  // show in both the penalty and its gradient.
  Tensor a(mat({{1, 2}, {3, 4}}), true), b(mat({{-1, 0.5f}}), true), frozen(mat({{100}}), false);
  b.grad = mat({{0.25f, -1}});
  frozen.grad = mat({{7}});
  // b listed twice: penalised twice.
  const float penalty = reg.apply({&a, &frozen, &b, &b});
  const float half = l2 * 0.5f;
  // The penalty is l2 / 2 times the sum of squares, 30 for a and 1 + 0.25 = 1.25 for b. The
  // brackets repeat the order of accumulation, tensor by tensor from 0, because the comparison is
  // exact.
  EXPECT_EQ(penalty, ((0.0f + half * 30.0f) + half * 1.25f) + half * 1.25f);
  EXPECT_TRUE(same(a.grad, mat({{1 * l2, 2 * l2}, {3 * l2, 4 * l2}})));
  // Each listing adds weight * l2 to the gradient already there, with a rounding after each
  // addition, so a single addition of 2 * l2 might differ in the last bit.
  EXPECT_TRUE(same(b.grad, mat({{(0.25f + -1 * l2) + -1 * l2, (-1 + 0.5f * l2) + 0.5f * l2}})));
  EXPECT_TRUE(same(frozen.grad, mat({{7}})));
}

TEST(L2Regularizer, NothingToPenalise) {
  L2Regularizer zero(0.0f), reg(0.5f);
  Tensor a(mat({{1, 2}}), true), frozen(mat({{3}}), false);
  // A zero coefficient, an empty list and a list of frozen tensors all give a penalty of exactly
  // 0.
  EXPECT_EQ(zero.apply({&a}), 0.0f);
  EXPECT_TRUE(a.grad.isZero());
  EXPECT_EQ(reg.apply({}), 0.0f);
  EXPECT_EQ(reg.apply({&frozen}), 0.0f);
}
