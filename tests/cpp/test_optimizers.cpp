#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/optimizers.hpp"
#include "helpers.hpp"

using namespace talvex::core;
using talvex::testing::mat;
using talvex::testing::same;

TEST(SGD, StepRulesAndListHandling) {
  const float lr = 0.01f;
  SGD sgd(lr);
  Tensor a(mat({{1.0f, -2.0f}}), true), frozen(mat({{5.0f}}), false), other(mat({{3.0f}}), true);
  a.grad = mat({{0.5f, 1.0f}});
  frozen.grad = mat({{1.0f}});
  other.grad = mat({{1.0f}});
  sgd.step();  // no list yet
  EXPECT_TRUE(same(a.value, mat({{1.0f, -2.0f}})));

  sgd.set_parameters({&a, &frozen, &a});  // a listed twice: updated twice per step
  sgd.step();
  const float a0 = (1.0f - 0.5f * lr) - 0.5f * lr, a1 = (-2.0f - 1.0f * lr) - 1.0f * lr;
  EXPECT_TRUE(same(a.value, mat({{a0, a1}})));
  EXPECT_TRUE(same(frozen.value, mat({{5.0f}})));
  EXPECT_TRUE(same(a.grad, mat({{0.5f, 1.0f}})));  // gradients untouched

  sgd.set_parameters({&other});
  sgd.step();
  EXPECT_TRUE(same(a.value, mat({{a0, a1}})));
  EXPECT_TRUE(same(other.value, mat({{3.0f - lr}})));
}

// One Adam step on one element, written out in float with the same operation order.
float reference_adam(float value, float grad, float& m, float& v, int t, float lr) {
  const float b1 = 0.9f, b2 = 0.999f, eps = 1e-8f;
  const float c2 = static_cast<float>(1.0 - std::pow(static_cast<double>(b2), t));
  const float c1 = static_cast<float>(1.0 - std::pow(static_cast<double>(b1), t));
  m = (1.0f - b1) * grad + b1 * m;
  v = ((grad * grad) * (1.0f - b2)) + b2 * v;
  const float num = (m / c1) * lr;
  const float den = static_cast<float>(std::sqrt(static_cast<double>(v / c2))) + eps;
  return value - num / den;
}

TEST(Adam, StepsFollowTheReferenceAndMoveByTheLearningRate) {
  const float lr = 0.001f;
  Adam adam(lr);
  Tensor p(mat({{1.0f, 2.0f}}), true);
  adam.set_parameters({&p});
  float m = 0, v = 0, expected = 1.0f;
  const float grads[] = {0.5f, 0.5f, -0.25f};
  float after[4] = {1.0f};
  for (int t = 1; t <= 3; ++t) {
    p.grad = mat({{grads[t - 1], 0.0f}});
    adam.step();
    expected = reference_adam(expected, grads[t - 1], m, v, t, lr);
    EXPECT_EQ(p.value(0, 0), expected) << "step " << t;
    EXPECT_EQ(p.value(0, 1), 2.0f) << "zero gradient keeps its value";
    after[t] = p.value(0, 0);
  }
  EXPECT_NEAR(after[1], 1.0f - lr, 1e-7f);
  EXPECT_NEAR(after[2], 1.0f - 2 * lr, 1e-6f);
  EXPECT_LT(after[3], after[2]);  // the first moment is still positive after the sign flip
  EXPECT_EQ(adam.step_count(), 3);
}

// Lists long enough to be shared over the pool, with and without a tensor listed twice, from
// step counts where neither, the first, or both bias corrections round to exactly 1.
TEST(Adam, SharedListStepsFollowTheReferenceAtEveryStepCount) {
  const float lr = 0.01f;
  const auto filled = [](Eigen::Index rows, Eigen::Index cols, float scale, float phase) {
    Matrix x(rows, cols);
    for (Eigen::Index i = 0; i < x.size(); ++i) x.data()[i] = scale * std::sin(0.37f * static_cast<float>(i) + phase);
    return x;
  };
  const std::vector<std::vector<int>> lists = {{0, 1}, {0, 1, 0}};  // indices into {a, b}
  for (const std::vector<int>& list : lists) {
    for (const std::int32_t steps : {0, 200, 20000}) {
      SCOPED_TRACE(::testing::Message() << list.size() << " listings, from step " << steps);
      Tensor tensors[] = {Tensor(filled(20000, 2, 1.0f, 0.0f), true), Tensor(filled(7, 300, 2.0f, 1.0f), true)};
      tensors[0].grad = filled(20000, 2, 0.5f, 2.0f);
      tensors[1].grad = filled(7, 300, 0.1f, 3.0f);
      ParameterList listed;
      std::vector<Matrix> first, second;
      for (std::size_t i = 0; i < list.size(); ++i) {
        const Matrix& x = tensors[list[i]].value;
        listed.push_back(&tensors[list[i]]);
        first.push_back(filled(x.rows(), x.cols(), 0.01f, 4.0f + static_cast<float>(i)));
        second.push_back(filled(x.rows(), x.cols(), 0.02f, 5.0f + static_cast<float>(i)).cwiseAbs());
      }
      // The reference walks the list in order, element by element.
      Matrix expected[] = {tensors[0].value, tensors[1].value};
      std::vector<Matrix> m = first, v = second;
      for (std::size_t i = 0; i < list.size(); ++i) {
        Matrix& x = expected[list[i]];
        const Matrix& g = tensors[list[i]].grad;
        for (Eigen::Index j = 0; j < x.size(); ++j) {
          x.data()[j] = reference_adam(x.data()[j], g.data()[j], m[i].data()[j], v[i].data()[j], steps + 1, lr);
        }
      }
      Adam adam(lr);
      adam.load_state(steps, first, second);
      adam.resume(listed, 1);
      adam.step();
      EXPECT_TRUE(same(tensors[0].value, expected[0]));
      EXPECT_TRUE(same(tensors[1].value, expected[1]));
      for (std::size_t i = 0; i < list.size(); ++i) EXPECT_TRUE(same(adam.first_moments()[i], m[i])) << i;
    }
  }
}

TEST(Adam, FirstStepMovesByLearningRateAgainstTheGradient) {
  Adam adam(0.01f);
  Tensor p(mat({{0.0f, 0.0f, 0.0f}}), true);
  p.grad = mat({{3.0f, -0.2f, 1e-3f}});
  adam.set_parameters({&p});
  adam.step();
  EXPECT_NEAR(p.value(0, 0), -0.01f, 1e-6f);
  EXPECT_NEAR(p.value(0, 1), 0.01f, 1e-6f);
  EXPECT_NEAR(p.value(0, 2), -0.01f, 1e-6f);
}

TEST(Adam, FrozenTensorsKeepZeroMomentsAndStepCountAdvances) {
  Adam adam(0.1f);
  Tensor frozen(mat({{1.0f}}), false), p(mat({{1.0f}}), true);
  frozen.grad = mat({{1.0f}});
  p.grad = mat({{1.0f}});
  adam.step();  // empty list: only t moves
  EXPECT_EQ(adam.step_count(), 1);
  adam.set_parameters({&frozen, &p, &p});
  ASSERT_EQ(adam.first_moments().size(), 3u);
  adam.step();
  adam.step();
  EXPECT_EQ(frozen.value(0, 0), 1.0f);
  EXPECT_TRUE(adam.first_moments()[0].isZero());
  EXPECT_FALSE(adam.first_moments()[1].isZero());
  EXPECT_TRUE(same(adam.first_moments()[1], adam.first_moments()[2]));  // independent slots, same history
  EXPECT_EQ(adam.step_count(), 2);
}

TEST(Adam, SetParametersRestartsLikeANewOptimizer) {
  Tensor p1(mat({{1.0f, -1.0f}}), true), p2(mat({{1.0f, -1.0f}}), true);
  p1.grad = p2.grad = mat({{0.3f, -0.7f}});
  Adam used(0.05f), fresh(0.05f);
  used.set_parameters({&p1});
  used.step();
  used.step();
  p1.value = p2.value;
  used.set_parameters({&p1});
  EXPECT_EQ(used.step_count(), 0);
  EXPECT_TRUE(used.first_moments()[0].isZero() && used.second_moments()[0].isZero());
  fresh.set_parameters({&p2});
  used.step();
  fresh.step();
  EXPECT_TRUE(same(p1.value, p2.value));
}

TEST(Adam, LoadedStateResumesExactlyWhereTheSavedOneStopped) {
  Tensor p1(mat({{1.0f, -1.0f}}), true), p2(mat({{0.0f}}), true);
  p1.grad = mat({{0.3f, -0.7f}});
  Adam saved(0.05f);
  saved.set_parameters({&p1});
  saved.step();
  saved.step();
  Tensor q1 = p1;
  Adam loaded(0.05f);
  loaded.load_state(saved.step_count(), saved.first_moments(), saved.second_moments());
  EXPECT_TRUE(loaded.parameters().empty());
  EXPECT_THROW(loaded.resume({&p2}, 7), std::invalid_argument);        // shape 1x1, moments 1x2
  EXPECT_THROW(loaded.resume({&q1, &q1}, 7), std::invalid_argument);   // two tensors, one moment pair
  EXPECT_EQ(loaded.owner(), 0u);
  loaded.resume({&q1}, 7);
  EXPECT_TRUE(loaded.holds({&q1}, 7));
  EXPECT_EQ(loaded.step_count(), 2);
  saved.step();
  loaded.step();
  EXPECT_TRUE(same(q1.value, p1.value));
  EXPECT_TRUE(same(loaded.first_moments()[0], saved.first_moments()[0]));
}

TEST(Adam, LoadStateRefusesInconsistentStatesAndKeepsItsOwn) {
  Adam adam(0.1f);
  EXPECT_THROW(adam.load_state(-1, {}, {}), std::invalid_argument);
  EXPECT_THROW(adam.load_state(1, {mat({{1}})}, {}), std::invalid_argument);
  EXPECT_THROW(adam.load_state(1, {mat({{1, 2}})}, {mat({{1}, {2}})}), std::invalid_argument);
  EXPECT_EQ(adam.step_count(), 0);
  EXPECT_TRUE(adam.first_moments().empty());
}

TEST(Adam, StepCountSaturatesInsteadOfOverflowing) {
  Adam adam(0.1f);
  adam.load_state(std::numeric_limits<std::int32_t>::max(), {}, {});
  adam.step();
  EXPECT_EQ(adam.step_count(), std::numeric_limits<std::int32_t>::max());
}
