#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "core/kernels/adam.hpp"
#include "core/optimizers.hpp"
#include "helpers.hpp"

using namespace talvex::core;
using kernels::Capability;
using talvex::testing::mat;
using talvex::testing::runnable_capabilities;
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

// Adam's constants at step t, as a step computes them.
kernels::AdamConstants adam_constants(int t, float lr) {
  const float b1 = 0.9f, b2 = 0.999f;
  const float c2 = static_cast<float>(1.0 - std::pow(static_cast<double>(b2), t));
  const float c1 = static_cast<float>(1.0 - std::pow(static_cast<double>(b1), t));
  return {b1, b2, 1.0f - b1, 1.0f - b2, c1, c2, lr, 1e-8f};
}

// One Adam step on one element, written out in float with the same operation order.
float reference_adam(const kernels::AdamConstants& c, float value, float grad, float& m, float& v) {
  m = c.keep1 * grad + c.beta1 * m;
  v = ((grad * grad) * c.keep2) + c.beta2 * v;
  const float num = (m / c.c1) * c.lr;
  const float den = static_cast<float>(std::sqrt(static_cast<double>(v / c.c2))) + c.epsilon;
  return value - num / den;
}

float reference_adam(float value, float grad, float& m, float& v, int t, float lr) {
  return reference_adam(adam_constants(t, lr), value, grad, m, v);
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

std::uint32_t bits_of(float x) {
  std::uint32_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

float float_of(std::uint32_t b) {
  float x;
  std::memcpy(&x, &b, sizeof x);
  return x;
}

// The moments' division by a bias correction, on every instruction set, against the divider:
// every significand in one binade (the other binades in range only scale it by powers of two),
// both signs, each end of the range and past it, and a sample of all bit patterns.
TEST(AdamKernel, DividesTheMomentsBitForBitAsTheDivider) {
  const float divisors[] = {adam_constants(1, 0).c2,  // the smallest bias correction
                            adam_constants(1, 0).c1, adam_constants(2, 0).c2, adam_constants(3, 0).c1,
                            adam_constants(5000, 0).c2,  0x1p-10f, 0x1.fffffep-1f, 0x1.fffffep-5f, 0.75f, 1.0f / 3.0f,
                            0x1p-12f /* below the reciprocal's range: the divider throughout */};
  std::vector<float> a;
  for (std::uint32_t s = 0; s < (1u << 23); ++s) a.push_back(float_of(0x3F800000u | s));  // [1, 2)
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  for (float x : {0.0f, 0x1p-90f, std::nextafter(0x1p-90f, 0.0f), 0x1p100f, std::nextafter(0x1p100f, inf),
                  std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::min(),
                  std::numeric_limits<float>::max(), inf, nan, 0x1.fffffep-91f, 0x1p-60f, 0x1.234566p77f}) {
    for (int k = 0; k < 16; ++k) a.push_back(k % 3 == 0 ? -x : x);  // whole vectors of them, and mixed
  }
  std::uint32_t state = 12345;
  for (int i = 0; i < (1 << 16); ++i) a.push_back(float_of(state = state * 1664525u + 1013904223u));
  const std::size_t half = a.size() / 2;
  for (std::size_t i = 0; i < half; i += 5) a.push_back(-a[i]);
  std::vector<float> q(a.size());
  for (Capability capability : runnable_capabilities()) {
    for (float b : divisors) {
      SCOPED_TRACE(::testing::Message() << kernels::capability_name(capability) << ", divisor " << b);
      kernels::adam_kernel(capability).divide(a.data(), b, q.data(), static_cast<kernels::Size>(a.size()));
      std::size_t wrong = 0, first = 0;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (bits_of(q[i]) != bits_of(a[i] / b) && wrong++ == 0) first = i;
      }
      EXPECT_EQ(wrong, 0u) << "first at " << a[first] << ": " << q[first] << " != " << a[first] / b;
    }
  }
}

// Each instruction set's update against the defined arithmetic, element by element, over
// vectors of ordinary values mixed with lanes the reciprocal cannot divide (zero, tiny and
// huge moments, infinite and NaN gradients), with ragged ends, at step counts where neither,
// the first or both bias corrections are exactly 1, and with a correction below the
// reciprocal's range. The unusual lanes stand in the first run of vectors, or alone in a
// later one (runs of 16 vectors: elements 133 to 196 are the second run on AVX2): a run is
// checked as a whole for the second moments' division, and one lane decides for the run.
TEST(AdamKernel, UpdatesFollowTheReferenceOnEveryInstructionSet) {
  struct Case {
    const char* name;
    kernels::AdamConstants constants;
  };
  kernels::AdamConstants small_correction = adam_constants(1, 0.01f);
  small_correction.c2 = 0x1p-12f;
  kernels::AdamConstants no_epsilon = adam_constants(7, 0.001f);  // nothing hides a wrong tiny quotient
  no_epsilon.epsilon = 0.0f;
  const Case cases[] = {{"step 1", adam_constants(1, 0.01f)},      {"step 7", adam_constants(7, 0.001f)},
                        {"step 300", adam_constants(300, 0.01f)},  {"step 30000", adam_constants(30000, 0.01f)},
                        {"small correction", small_correction},    {"no epsilon", no_epsilon}};
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  // An element set apart from the ordinary values: its weight x, gradient g or moment m or v.
  struct Lane {
    int at;
    char which;
    float value;
  };
  struct Layout {
    const char* name;
    std::vector<Lane> lanes;
  };
  const Layout layouts[] = {
      {"unusual lanes in the first run",
       // units that never had a gradient
       {{8, 'g', 0.0f}, {8, 'm', 0.0f}, {8, 'v', 0.0f}, {9, 'g', 0.0f}, {9, 'm', 0.0f}, {9, 'v', 0.0f},
        {10, 'x', -0.0f}, {10, 'g', -0.0f}, {10, 'm', -0.0f},  // a zero moment's sign shows on a zero weight
        {27, 'g', 0.0f}, {27, 'm', 1e-30f}, {40, 'v', 1e35f}, {50, 'g', inf}, {61, 'g', nan}}},
      {"units without gradients in a later run",
       {{140, 'g', 0.0f}, {140, 'm', 0.0f}, {140, 'v', 0.0f}, {190, 'g', 0.0f}, {190, 'm', 0.0f}, {190, 'v', 0.0f}}},
      {"a tiny second moment in a later run", {{150, 'g', 0.0f}, {150, 'v', 0x1p-100f}}},
      {"a subnormal second moment in a later run", {{151, 'g', 0.0f}, {151, 'v', 0x1p-130f}}},
      {"a negative second moment in a later run", {{152, 'v', -1e-4f}}},
      {"a -0 second moment in a later run", {{153, 'g', 0.0f}, {153, 'v', -0.0f}}},
      {"a huge second moment in a later run", {{160, 'v', 0x1p101f}}},
      {"a second moment whose quotient overflows in a later run", {{161, 'v', 0x1.8p127f}}},
      {"an infinite second moment in a later run", {{162, 'v', inf}}},
      {"an infinite gradient in a later run", {{170, 'g', -inf}}},
      {"a NaN gradient with its sign set in a later run", {{180, 'g', -nan}}},
  };
  const int n = 203, begin = 5, end = n - 3;
  std::vector<float> x_base(n), g_base(n), m_base(n), v_base(n);
  for (int i = 0; i < n; ++i) {
    x_base[i] = std::sin(0.7f * static_cast<float>(i));
    g_base[i] = 0.05f * std::cos(0.3f * static_cast<float>(i));
    m_base[i] = 0.01f * std::sin(1.3f * static_cast<float>(i));
    v_base[i] = 1e-4f * std::fabs(std::cos(1.1f * static_cast<float>(i)));
  }
  for (const Layout& layout : layouts) {
    std::vector<float> x0 = x_base, g = g_base, m0 = m_base, v0 = v_base;
    for (const Lane& lane : layout.lanes) {
      std::vector<float>& target = lane.which == 'x' ? x0 : lane.which == 'g' ? g : lane.which == 'm' ? m0 : v0;
      target[lane.at] = lane.value;
    }
    for (const Case& c : cases) {
      std::vector<float> expected = x0, em = m0, ev = v0;
      for (int j = begin; j < end; ++j) expected[j] = reference_adam(c.constants, x0[j], g[j], em[j], ev[j]);
      for (Capability capability : runnable_capabilities()) {
        // Asking for x's lines ahead or streaming x past the caches (as on many threads)
        // changes nothing in the result; the range starts off a vector's alignment.
        struct Writes {
          const char* name;
          bool claim, stream;
        };
        for (const Writes& writes : {Writes{"plain stores", false, false},
                                     Writes{"lines claimed", kernels::prefetches_for_writing(), false},
                                     Writes{"streamed", false, true}}) {
          SCOPED_TRACE(::testing::Message() << layout.name << ", " << c.name << ", "
                                            << kernels::capability_name(capability) << ", " << writes.name);
          kernels::AdamConstants constants = c.constants;
          constants.claim_ahead = writes.claim;
          constants.stream_values = writes.stream;
          std::vector<float> x = x0, m = m0, v = v0;
          kernels::adam_kernel(capability).update(x.data(), g.data(), m.data(), v.data(), constants, begin, end);
          for (int j = 0; j < n; ++j) {
            ASSERT_EQ(bits_of(x[j]), bits_of(expected[j])) << "x at " << j;
            ASSERT_EQ(bits_of(m[j]), bits_of(em[j])) << "m at " << j;
            ASSERT_EQ(bits_of(v[j]), bits_of(ev[j])) << "v at " << j;
          }
        }
      }
    }
  }
}
