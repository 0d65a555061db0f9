#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/graph.hpp"
#include "helpers.hpp"

using namespace talvex::core;
using talvex::testing::mat;
using talvex::testing::near;
using talvex::testing::same;
using talvex::testing::same_bits;

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// A parameter-like tensor living outside the arena.
Tensor param(Matrix value) { return Tensor(std::move(value), true); }

// Loads a value into a fresh arena tensor.
Tensor* input(Graph& graph, const Matrix& value, bool requires_grad) {
  Tensor* t = graph.make_tensor(static_cast<int>(value.rows()), static_cast<int>(value.cols()), requires_grad);
  t->value = value;
  return t;
}

}  // namespace

// Negative inputs become zero, but NaN and -0.0 pass through. The backward mask tests whether the
// input is greater than zero, so 0, -0.0 and NaN let no gradient through and only the 2 does.
TEST(Relu, ForwardKeepsNaNAndNegativeZeroAndMasksOnInput) {
  Graph graph(true);
  Tensor x = param(mat({{-1.0f, 0.0f, 2.0f, kNaN, -0.0f}}));
  Tensor* y = graph.relu(&x);
  EXPECT_EQ(y->value(0, 0), 0.0f);
  EXPECT_EQ(y->value(0, 2), 2.0f);
  EXPECT_TRUE(std::isnan(y->value(0, 3)));
  // Needs signbit, since -0.0 == 0.0 would hold for either sign.
  EXPECT_TRUE(std::signbit(y->value(0, 4)));
  y->grad.setOnes();
  graph.backward();
  EXPECT_TRUE(same(x.grad, mat({{0, 0, 1, 0, 0}})));
}

TEST(LeakyRelu, ForwardAndBackward) {
  Graph graph(true);
  Tensor x = param(mat({{-2.0f, 0.0f, 3.0f}}));
  Tensor* y = graph.leaky_relu(&x, 0.01f);
  // The expected value is the same float product the operation forms, so exact comparison is
  // possible.
  EXPECT_TRUE(same(y->value, mat({{-2.0f * 0.01f, 0.0f, 3.0f}})));
  ASSERT_EQ(graph.tape().size(), 1u);
  EXPECT_EQ(graph.tape()[0].kind, OpKind::LeakyReLU);
  // The slope travels with the tape entry, because backward needs it again after the forward call
  // has returned.
  EXPECT_EQ(graph.tape()[0].alpha, 0.01f);
  y->grad.setOnes();
  graph.backward();
  // An input of exactly 0 counts as not positive and gets the slope 0.01, not 1.
  EXPECT_TRUE(same(x.grad, mat({{0.01f, 0.01f, 1.0f}})));
}

TEST(LeakyRelu, ZeroSlopeGivesNegativeZeroAndNaNStaysNaN) {
  Graph graph(false);
  Tensor x(mat({{-3.0f, kNaN}}), false);
  Tensor* y = graph.leaky_relu(&x, 0.0f);
  // -3 * 0.0 is -0.0, so equality with zero alone would not tell the sign.
  EXPECT_EQ(y->value(0, 0), 0.0f);
  EXPECT_TRUE(std::signbit(y->value(0, 0)));
  EXPECT_TRUE(std::isnan(y->value(0, 1)));
}

TEST(AddRowBroadcast, ForwardReadsRowZeroOnlyAndBackwardSumsColumns) {
  Graph graph(true);
  Tensor a = param(mat({{1, 2}, {3, 4}}));
  // The second row of 99s is a decoy: if it were read, the sums would be far off, and its gradient
  // must stay zero.
  Tensor row = param(mat({{10, 20}, {99, 99}}));
  Tensor* y = graph.add_row_broadcast(&a, &row);
  EXPECT_TRUE(same(y->value, mat({{11, 22}, {13, 24}})));
  y->grad = mat({{1, 2}, {3, 4}});
  graph.backward();
  EXPECT_TRUE(same(a.grad, mat({{1, 2}, {3, 4}})));
  // The one row was added to both rows of a, so its gradient is the column sums: 1 + 3 = 4 and 2 +
  // 4 = 6.
  EXPECT_TRUE(same(row.grad, mat({{4, 6}, {0, 0}})));
}

// The bias gradient adds each column's rows one after another, in storage order, and
// then adds that sum to the gradient; values near 1e3 with fractions round differently
// under any regrouping of the rows. Widths cover a full vector, a ragged tail, every band
// of sums held in registers (109 = 64 + 32 + 8 + 5 single columns) and the wide layers' sums
// held in memory.
TEST(AddRowBroadcast, BiasGradientSumsRowsInStorageOrder) {
  // The fixed seed makes runs repeatable. The drawn numbers may differ between standard libraries,
  // which does no harm because the expected sums are computed from the same g.
  std::mt19937 engine(11);
  std::uniform_real_distribution<float> draw(900.0f, 1100.0f);
  for (const int cols : {16, 37, 109, 300}) {
    for (const int rows : {1, 5, 9}) {
      Matrix g(rows, cols);
      for (Eigen::Index i = 0; i < g.size(); ++i) g.data()[i] = draw(engine) + 1.0f / 3.0f;
      Graph graph(true);
      Tensor a = param(Matrix::Zero(rows, cols));
      Tensor bias = param(Matrix::Zero(1, cols));
      // A nonzero starting gradient tells the required 0.375 + (sum of rows) from adding the rows
      // to 0.375 one at a time, which rounds differently.
      bias.grad.setConstant(0.375f);
      graph.add_row_broadcast(&a, &bias)->grad = g;
      graph.backward();
      Matrix expected(1, cols);
      for (int j = 0; j < cols; ++j) {
        // Starts from row 0 and folds the others in from first to last. This loop is the
        // definition of the order that the vector code must reproduce.
        float sum = g(0, j);
        for (int i = 1; i < rows; ++i) sum = sum + g(i, j);
        expected(0, j) = 0.375f + sum;
      }
      EXPECT_TRUE(same(bias.grad, expected)) << rows << " rows, " << cols << " columns";
    }
  }
}

TEST(MatMul, ShapesAndGradients) {
  Graph graph(true);
  // The shapes 2x3 and 3x4 differ in each dimension, so a missing transpose could not go
  // unnoticed. The entries are small integers and halves, whose products and sums are exact in
  // float, so the order of summation cannot affect the result.
  Tensor a = param(mat({{1, 2, 3}, {4, 5, 6}}));
  Tensor b = param(mat({{1, 0, -1, 2}, {0, 1, 2, -1}, {3, 1, 0, 1}}));
  Tensor* y = graph.matmul(&a, &b);
  EXPECT_TRUE(same(y->value, a.value * b.value));
  const Matrix g = mat({{1, -1, 2, 0.5f}, {0, 3, -2, 1}});
  y->grad = g;
  graph.backward();
  // For y = a * b the gradients are g * b^T and a^T * g. For a's element (0, 1) that is 1*0 + -1*1
  // + 2*2 + 0.5*-1 = 2.5.
  EXPECT_TRUE(same(a.grad, g * b.value.transpose()));
  EXPECT_TRUE(same(b.grad, a.value.transpose() * g));
}

TEST(MatMul, EmptyInnerDimensionGivesZeros) {
  Graph graph(false);
  Tensor a(Matrix(3, 0), false), b(Matrix(0, 2), false);
  // Each element is a sum of no products, so the 3x2 output must be zeros even though there is
  // nothing to multiply.
  EXPECT_TRUE(same(graph.matmul(&a, &b)->value, Matrix::Zero(3, 2)));
}

TEST(Operations, MismatchedShapesThrowBeforeTakingAnOutput) {
  Graph graph(true);
  // empty_row has the right number of columns but no row 0 to read, so a check of columns alone
  // would let it through.
  Tensor a = param(Matrix::Ones(2, 3)), wrong = param(Matrix::Ones(4, 2)), empty_row = param(Matrix(0, 3));
  EXPECT_THROW(graph.matmul(&a, &wrong), std::invalid_argument);
  EXPECT_THROW(graph.add_row_broadcast(&a, &wrong), std::invalid_argument);
  EXPECT_THROW(graph.add_row_broadcast(&a, &empty_row), std::invalid_argument);
  // A refused call must not have taken a tensor from the arena, so the shapes have to be checked
  // before the output is made.
  EXPECT_EQ(graph.arena_size(), 0);
  try {
    graph.matmul(&a, &wrong);
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "matmul got incompatible shapes 2x3 and 4x2");
  }
}

TEST(Operations, NothingIsRecordedWithoutGradients) {
  Graph disabled(false);
  // The weight wants a gradient, but a graph built with false overrides that: the output needs
  // none and the tape stays empty.
  Tensor w = param(Matrix::Ones(2, 2));
  Tensor* y = disabled.matmul(&w, &w);
  EXPECT_FALSE(y->requires_grad);
  EXPECT_TRUE(disabled.tape().empty());

  Graph graph(true);
  // In a recording graph, an operation is taped only if one of its inputs needs a gradient. The
  // relu of a plain input is therefore skipped, and the product with w is the first entry.
  Tensor* x = input(graph, Matrix::Ones(2, 2), false);
  Tensor* r = graph.relu(x);
  EXPECT_FALSE(r->requires_grad);
  EXPECT_TRUE(graph.tape().empty());
  Tensor* h = graph.matmul(r, &w);
  EXPECT_TRUE(h->requires_grad);
  ASSERT_EQ(graph.tape().size(), 1u);
  h->grad.setOnes();
  graph.backward();
  // Only w receives a gradient: the transposed 2x2 ones times ones gives 1 + 1 = 2 everywhere.
  EXPECT_TRUE(same(w.grad, Matrix::Constant(2, 2, 2.0f)));
}

TEST(Backward, TensorUsedTwiceReceivesBothContributionsAndReplayAddsAgain) {
  Graph graph(true);
  Tensor x = param(mat({{1, -2}}));
  Tensor* y1 = graph.relu(&x);
  Tensor* y2 = graph.leaky_relu(&x, 0.5f);
  y1->grad.setOnes();
  y2->grad.setOnes();
  graph.backward();
  // ReLU contributes {1, 0} and leaky ReLU {1, 0.5}. They must be added, not overwrite each other.
  EXPECT_TRUE(same(x.grad, mat({{2.0f, 0.5f}})));
  graph.backward();  // without reset: every contribution again
  EXPECT_TRUE(same(x.grad, mat({{4.0f, 1.0f}})));
  graph.reset();
  EXPECT_TRUE(graph.tape().empty());
  graph.backward();  // empty tape: nothing
  EXPECT_TRUE(same(x.grad, mat({{4.0f, 1.0f}})));
}

// Finite differences through x·W + b, leaky ReLU, ·V, ReLU, summed with weights R.
TEST(Backward, ChainMatchesFiniteDifferences) {
  Tensor x = param(mat({{0.3f, -1.2f, 0.7f}, {1.1f, 0.4f, -0.6f}}));
  Tensor w = param(mat({{0.5f, -0.3f, 0.8f, 0.1f}, {-0.7f, 0.2f, 0.4f, -0.5f}, {0.6f, 0.9f, -0.2f, 0.3f}}));
  Tensor b = param(mat({{0.05f, -0.1f, 0.2f, 0.15f}}));
  Tensor v = param(mat({{0.4f, -0.6f}, {0.3f, 0.7f}, {-0.5f, 0.2f}, {0.9f, -0.1f}}));
  const Matrix r = mat({{1.0f, -0.5f}, {0.25f, 2.0f}});
  // Rebuilds the whole chain from the current values of the captured tensors, so a changed element
  // takes effect at the next call. It never runs backward, so the gradients under test stay as
  // they are.
  auto loss = [&]() {
    Graph graph(true);
    Tensor* h = graph.leaky_relu(graph.add_row_broadcast(graph.matmul(&x, &w), &b), 0.1f);
    Tensor* out = graph.relu(graph.matmul(h, &v));
    return static_cast<double>((out->value.array() * r.array()).sum());
  };
  Graph graph(true);
  Tensor* h = graph.leaky_relu(graph.add_row_broadcast(graph.matmul(&x, &w), &b), 0.1f);
  Tensor* out = graph.relu(graph.matmul(h, &v));
  // The scalar being differentiated is the sum of out * r, whose derivative with respect to out is
  // r itself.
  out->grad = r;
  graph.backward();
  for (Tensor* t : {&x, &w, &b, &v}) {
    for (Eigen::Index i = 0; i < t->value.size(); ++i) {
      const float saved = t->value.data()[i];
      // Both activations have a kink at zero. If the numbers above are changed, no activation
      // input may come within reach of this step from zero, or the difference would mix two slopes
      // and miss the gradient.
      const float step = 1e-2f;
      t->value.data()[i] = saved + step;
      const double up = loss();
      t->value.data()[i] = saved - step;
      const double down = loss();
      // Puts back the saved value rather than undoing the step by arithmetic, which could leave a
      // rounding error for the elements that follow.
      t->value.data()[i] = saved;
      EXPECT_NEAR(t->grad.data()[i], (up - down) / (2.0 * step), 2e-3) << "element " << i;
    }
  }
}

namespace {

// Runs backward through one operation whose inputs' gradients start as "no contribution
// yet" over stale storage, or as cleared storage; returns the inputs' gradients.
std::pair<Matrix, Matrix> gradients_after_backward(OpKind kind, bool unset) {
  const Matrix a = mat({{-1.5f, 0.0f, 2.0f}, {-0.0f, 3.0f, -4.0f}});
  // The second operand is a 3x2 matrix for the product and a 1x3 row otherwise. The two
  // activations do not use it.
  const Matrix b = kind == OpKind::MatMul ? mat({{1, -0.0f}, {0.5f, 2}, {-3, 0}}) : mat({{0.25f, -0.0f, 8}});
  Tensor ta(Matrix(a), true), tb(Matrix(b), true);
  for (Tensor* t : {&ta, &tb}) {
    // Stale 99s stand in for leftover storage: if backward read them despite the flag, the result
    // would be visibly wrong.
    t->grad.setConstant(unset ? 99.0f : 0.0f);
    t->grad_unset = unset;
  }
  Graph graph(true);
  Tensor* out = kind == OpKind::MatMul            ? graph.matmul(&ta, &tb)
                : kind == OpKind::AddRowBroadcast ? graph.add_row_broadcast(&ta, &tb)
                : kind == OpKind::ReLU            ? graph.relu(&ta)
                                                  : graph.leaky_relu(&ta, 0.1f);
  // Adding -0.0 to a cleared 0.0 gives +0.0, while merely copying it would give -0.0. A first
  // contribution that is written instead of added must therefore still come out as +0.0 there.
  out->grad = Matrix::Constant(out->value.rows(), out->value.cols(), -0.0f);  // signed zeros show
  out->grad(0, 0) = 3.0f;
  out->grad_unset = false;
  graph.backward();
  return {ta.grad, tb.grad};
}

}  // namespace

TEST(Backward, AFirstContributionWritesTheBitsOfAddingToAClearedGradient) {
  for (OpKind kind : {OpKind::MatMul, OpKind::AddRowBroadcast, OpKind::ReLU, OpKind::LeakyReLU}) {
    const auto [written_a, written_b] = gradients_after_backward(kind, true);
    const auto [added_a, added_b] = gradients_after_backward(kind, false);
    for (Eigen::Index i = 0; i < added_a.size(); ++i) {
      // Signs are compared separately, because an ordinary comparison treats the two zeros as
      // equal.
      EXPECT_EQ(std::signbit(written_a.data()[i]), std::signbit(added_a.data()[i])) << static_cast<int>(kind) << " a " << i;
    }
    EXPECT_TRUE(same(written_a, added_a)) << static_cast<int>(kind);
    // For the activations, b took no part and still holds its differing initial 99s or zeros, so
    // comparing it would fail.
    if (kind == OpKind::MatMul || kind == OpKind::AddRowBroadcast) {
      EXPECT_TRUE(same(written_b, added_b)) << static_cast<int>(kind);
    }
  }
}

namespace {

// One combination of settings. alpha is read only when leaky is set, and input_first only when
// input_trains is; the two "first" flags mean that the gradient starts unset, over stale storage.
struct FusedCase {
  bool leaky;
  float alpha;
  bool input_trains, input_first, bias_first;
};

struct FusedResult {
  Matrix out, input_grad, bias_grad;
};

// A product, a bias add and an activation, fused or as three operations, then backward from
// a fixed output gradient; the gradients start stale and unset, or set and added to. The
// product is by a frozen identity, so the sums are x's rows plus the bias.
FusedResult bias_and_activation(const FusedCase& c, bool fused) {
  const float inf = std::numeric_limits<float>::infinity(), denormal = 1e-45f;
  // x is finite throughout, because an infinity times the identity's zeros would turn into NaN
  // before the bias is added.
  Tensor x(mat({{-1.5f, 0.0f, 2.0f, 3.0f}, {-0.0f, 3.0f, -denormal, -1.0f}, {1e30f, -2.0f, 0.5f, 7.0f}}),
           c.input_trains);
  Tensor identity(Matrix::Identity(4, 4), false);
  // Each column steers its sums to a different case: ordinary finite values, x with a zero bias,
  // NaN, and negative infinity.
  Tensor bias(mat({{0.25f, -0.0f, kNaN, -inf}}), true);
  if (c.input_trains) {
    x.grad = Matrix::Constant(3, 4, c.input_first ? 99.0f : 0.75f);
    // In a gradient that is added to, -0.0 stays -0.0 only if the contribution is -0.0 as well, so
    // this element exposes a zero of the wrong sign.
    x.grad(1, 1) = -0.0f;
    x.grad_unset = c.input_first;
  }
  bias.grad = mat({{-0.0f, c.bias_first ? 99.0f : 2.0f, -0.0f, 0.5f}});
  bias.grad_unset = c.bias_first;
  Graph graph(true);
  Tensor* out;
  if (fused) {
    out = c.leaky ? graph.matmul_add_row_leaky_relu(&x, &identity, &bias, c.alpha)
                  : graph.matmul_add_row_relu(&x, &identity, &bias);
  } else {
    Tensor* z = graph.add_row_broadcast(graph.matmul(&x, &identity), &bias);
    out = c.leaky ? graph.leaky_relu(z, c.alpha) : graph.relu(z);
  }
  // Zeros of both signs, a NaN and a tiny value have to pass through backward identically on both
  // routes.
  out->grad = mat({{-0.0f, 3.0f, -2.5f, 1.0f}, {4.0f, -0.0f, kNaN, 2.0f}, {-1.0f, 0.0f, 1e-30f, -7.0f}});
  out->grad_unset = false;
  graph.backward();
  return {out->value, x.grad, bias.grad};
}

}  // namespace

TEST(AddRowActivation, GivesTheBitsOfTheTwoOperationsItFuses) {
  // A slope of zero is not the same as ReLU: a sum of -1.25 gives -0.0 and negative infinity times
  // zero gives NaN. Hence leaky with alpha 0 is a case of its own, besides ReLU and an ordinary
  // slope.
  for (const auto& [leaky, alpha] : {std::pair{false, 0.0f}, std::pair{true, 0.2f}, std::pair{true, 0.0f}}) {
    for (const bool input_trains : {true, false}) {
      for (const bool input_first : {true, false}) {
        for (const bool bias_first : {true, false}) {
          const FusedCase c{leaky, alpha, input_trains, input_first, bias_first};
          SCOPED_TRACE(::testing::Message() << "leaky " << leaky << " alpha " << alpha << " input trains "
                                            << input_trains << " first " << input_first << " bias first "
                                            << bias_first);
          const FusedResult fused = bias_and_activation(c, true), apart = bias_and_activation(c, false);
          // same_bits is needed because the results contain NaN and signed zeros, for which
          // equality of values says too little.
          EXPECT_TRUE(same_bits(fused.out, apart.out));
          EXPECT_TRUE(same_bits(fused.input_grad, apart.input_grad));
          EXPECT_TRUE(same_bits(fused.bias_grad, apart.bias_grad));
        }
      }
    }
  }
}

namespace {

// Parameters of a net of two activated dense layers and a linear one; `wide` columns a layer.
struct FoldNet {
  Tensor w1, b1, w2, b2, w3, b3;
  FoldNet(int in, int wide, int out, std::uint32_t seed)
      : w1(param(random_matrix(in, wide, seed))), b1(param(random_matrix(1, wide, seed + 1))),
        w2(param(random_matrix(wide, wide, seed + 2))), b2(param(random_matrix(1, wide, seed + 3))),
        w3(param(random_matrix(wide, out, seed + 4))), b3(param(random_matrix(1, out, seed + 5))) {}
  static Matrix random_matrix(int rows, int cols, std::uint32_t seed) {
    std::mt19937 engine(seed);
    std::uniform_real_distribution<float> draw(-0.5f, 0.5f);
    Matrix m(rows, cols);
    for (Eigen::Index i = 0; i < m.size(); ++i) m.data()[i] = draw(engine);
    return m;
  }
};

struct FoldCase {
  const char* name;
  int rows;
  bool leaky;
  float alpha;
  bool output_read_twice;  // the first layer's output also feeds a second product
  bool folds;              // whether the first layer's activation is folded
  bool dead_branch = false;  // a second first layer feeds a product whose output nothing reads
};

// The leaves' gradients after one backward pass of the net on `x`, asked for as `wanted`;
// `folded` tells whether the first layer's activation record was folded.
std::vector<Matrix> leaf_gradients(const FoldCase& c, const Matrix& x, Graph::Gradients wanted, bool& folded) {
  FoldNet net(static_cast<int>(x.cols()), 256, 10, 7);
  const std::initializer_list<Tensor*> params = {&net.w1, &net.b1, &net.w2, &net.b2, &net.w3, &net.b3};
  Graph graph(true);
  // Twice, as batches of a fit: the second pass reuses the arena's tensors, whose gradients
  // then start unset.
  for (int pass = 0; pass < 2; ++pass) {
    graph.reset();
    for (Tensor* p : params) p->grad_unset = true;
    Tensor* in = input(graph, x, false);
    auto layer = [&](Tensor* from, Tensor& w, Tensor& b) {
      return c.leaky ? graph.matmul_add_row_leaky_relu(from, &w, &b, c.alpha) : graph.matmul_add_row_relu(from, &w, &b);
    };
    Tensor* h1 = layer(in, net.w1, net.b1);
    Tensor* h2 = layer(h1, net.w2, net.b2);
    Tensor* out = graph.add_row_broadcast(graph.matmul(h2, &net.w3), &net.b3);
    if (c.output_read_twice) out = graph.add_row_broadcast(graph.matmul(h1, &net.w3), out);
    if (c.dead_branch) {
      // Reused from the first pass, its gradient's storage holds what that pass left there,
      // but no record sets it: it must read as zero.
      Tensor* dead = graph.matmul(layer(in, net.w1, net.b1), &net.w2);
      if (dead->grad_unset) dead->grad.setConstant(7.0f);
    }
    out->grad = FoldNet::random_matrix(static_cast<int>(out->grad.rows()), 10, 99);
    out->grad_unset = false;
    graph.backward(wanted);
  }
  folded = graph.tape()[1].activation_folded;
  for (Tensor* p : params) settle_gradient(*p);
  return {net.w1.grad, net.b1.grad, net.w2.grad, net.b2.grad, net.w3.grad, net.b3.grad};
}

}  // namespace

// Folding an activation's gradient into the product that feeds it leaves every parameter's
// gradient with the bits of the two records replayed apart, and happens only where it may:
// not when the activation's output has another reader, nor for an output too short to share.
// A product whose output nothing reads gives a zero gradient folded as apart.
TEST(Backward, FoldedActivationGradientsGiveTheLeavesTheSameBits) {
  const FoldCase cases[] = {
      {"relu", 128, false, 0.0f, false, true},
      {"leaky relu", 128, true, 0.2f, false, true},
      {"leaky relu of slope 0", 128, true, 0.0f, false, true},
      {"output read twice", 128, false, 0.0f, true, false},
      {"too short to share", 16, false, 0.0f, false, false},
      {"a product whose output nothing reads", 128, true, 0.2f, false, true, true},
  };
  for (const FoldCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Matrix x = FoldNet::random_matrix(c.rows, 40, 3);
    bool folded_apart = true, folded = false;
    const std::vector<Matrix> apart = leaf_gradients(c, x, Graph::Gradients::all, folded_apart);
    const std::vector<Matrix> leaves = leaf_gradients(c, x, Graph::Gradients::leaves, folded);
    EXPECT_FALSE(folded_apart);
    EXPECT_EQ(folded, c.folds);
    for (std::size_t i = 0; i < apart.size(); ++i) EXPECT_TRUE(same_bits(leaves[i], apart[i])) << "parameter " << i;
  }
}
