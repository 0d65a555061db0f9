#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "core/kernels/cpu.hpp"
#include "core/kernels/sigmoids.hpp"
#include "core/mlp/perceptron.hpp"
#include "core/parallel.hpp"
#include "helpers.hpp"

namespace talvex::core {
namespace {

using testing::same_bits;

// Units in the last place between a float and the double it approximates.
double ulps(float actual, double expected) {
  const float rounded = static_cast<float>(expected);
  const double unit = std::nextafter(std::abs(rounded), std::numeric_limits<float>::infinity()) - std::abs(rounded);
  return std::abs(static_cast<double>(actual) - expected) / unit;
}

// Every 193rd float of [lo, hi) in bit order, across binades, with a function and its reference.
struct Sweep {
  const char* name;
  float (*f)(float);
  double (*reference)(double);
  float lo, hi;
  double most_ulps;
};

TEST(Sigmoids, StayWithinTheirBoundsOverFloatRanges) {
  const Sweep sweeps[] = {
      {"tanh", kernels::tanh_of, [](double x) { return std::tanh(x); }, 1e-30f, 12.0f, 2.5},
      {"tanh<0", kernels::tanh_of, [](double x) { return std::tanh(x); }, -12.0f, -1e-30f, 2.5},
      {"logistic", kernels::logistic_of, [](double x) { return 1.0 / (1.0 + std::exp(-x)); }, -80.0f, 20.0f, 3.0},
      {"exp", kernels::exp_of, [](double x) { return std::exp(x); }, -80.0f, 80.0f, 1.25},
      {"log", kernels::log_of, [](double x) { return std::log(x); }, 1e-40f, 1e30f, 2.5},
  };
  for (const Sweep& s : sweeps) {
    double worst = 0.0;
    float worst_at = 0.0f;
    std::uint32_t lo, hi;
    std::memcpy(&lo, &s.lo, 4);
    std::memcpy(&hi, &s.hi, 4);
    if (lo > hi) std::swap(lo, hi);  // negative ranges run backwards in bit order
    for (std::uint32_t b = lo; b < hi; b += 193) {
      float x;
      std::memcpy(&x, &b, 4);
      const double expected = s.reference(x);
      if (std::abs(expected) < 1e-37) continue;  // subnormal results: absolute error only
      const double e = ulps(s.f(x), expected);
      if (e > worst) worst = e, worst_at = x;
    }
    EXPECT_LE(worst, s.most_ulps) << s.name << " at " << worst_at;
  }
}

TEST(Sigmoids, SpecialValues) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(kernels::tanh_of(inf), 1.0f);
  EXPECT_EQ(kernels::tanh_of(-inf), -1.0f);
  EXPECT_TRUE(std::signbit(kernels::tanh_of(-0.0f)));
  EXPECT_TRUE(std::isnan(kernels::tanh_of(nan)));
  EXPECT_EQ(kernels::logistic_of(-inf), 0.0f);
  EXPECT_EQ(kernels::logistic_of(inf), 1.0f);
  EXPECT_EQ(kernels::logistic_of(0.0f), 0.5f);
  EXPECT_TRUE(std::isnan(kernels::logistic_of(nan)));
  EXPECT_EQ(kernels::log_of(0.0f), -inf);
  EXPECT_EQ(kernels::log_of(inf), inf);
  EXPECT_EQ(kernels::log_of(1.0f), 0.0f);
  EXPECT_TRUE(std::isnan(kernels::log_of(-1.0f)));
  EXPECT_TRUE(std::isnan(kernels::log_of(nan)));
}

// A network of every hidden activation's kind, with random weights, and its data.
struct Fixture {
  Perceptron net;
  Matrix X, Y;
  std::vector<float> weight;
};

Fixture fixture(MlpActivation hidden, MlpActivation output, Index rows, std::vector<Index> sizes, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::uniform_real_distribution<float> uniform(0.0f, 2.0f);
  Fixture f;
  f.net.hidden = hidden;
  f.net.output = output;
  for (std::size_t i = 0; i + 1 < sizes.size(); ++i) {
    Matrix w(sizes[i], sizes[i + 1]), b(1, sizes[i + 1]);
    for (Index j = 0; j < w.size(); ++j) w.data()[j] = normal(rng) * 0.3f;
    for (Index j = 0; j < b.size(); ++j) b.data()[j] = normal(rng) * 0.3f;
    f.net.weights.push_back(w);
    f.net.biases.push_back(b);
  }
  f.X.resize(rows, sizes.front());
  f.Y.resize(rows, sizes.back());
  for (Index j = 0; j < f.X.size(); ++j) f.X.data()[j] = normal(rng);
  for (Index j = 0; j < f.Y.size(); ++j) f.Y.data()[j] = uniform(rng) < 1.0f ? 1.0f : 0.0f;
  if (output == MlpActivation::softmax) {  // one class a row
    f.Y.setZero();
    for (Index r = 0; r < rows; ++r) f.Y(r, static_cast<Index>(rng() % static_cast<unsigned>(f.Y.cols()))) = 1.0f;
  }
  for (Index r = 0; r < rows; ++r) f.weight.push_back(uniform(rng));
  return f;
}

// Everything a full-batch call gives, in one matrix per part, for comparing bits.
struct Result {
  double loss;
  Gradients grads;
  Matrix prediction;
};

Result run(const Fixture& f, LossKind loss) {
  Result r;
  r.loss = loss_and_gradient(f.net, RowSource(f.X), f.Y, f.weight.data(), 1e-2f, loss, r.grads);
  r.prediction = predict(f.net, RowSource(f.X));
  return r;
}

// The same work run as one task of a pool call, where every product and pass stays on one thread.
Result run_on_one_thread(const Fixture& f, LossKind loss) {
  Result r;
  auto task = [&](int t) {
    if (t == 0) r = run(f, loss);
  };
  parallel_tasks(2, task);
  return r;
}

void expect_same(const Result& a, const Result& b, const char* what) {
  EXPECT_EQ(a.loss, b.loss) << what;
  for (std::size_t i = 0; i < a.grads.weights.size(); ++i) {
    EXPECT_TRUE(same_bits(a.grads.weights[i], b.grads.weights[i])) << what << ": weight gradient " << i;
    EXPECT_TRUE(same_bits(a.grads.biases[i], b.grads.biases[i])) << what << ": bias gradient " << i;
  }
  EXPECT_TRUE(same_bits(a.prediction, b.prediction)) << what << ": prediction";
}

struct Kind {
  MlpActivation hidden, output;
  LossKind loss;
};
constexpr Kind kKinds[] = {{MlpActivation::tanh, MlpActivation::softmax, LossKind::log_loss},
                           {MlpActivation::logistic, MlpActivation::logistic, LossKind::binary_log_loss},
                           {MlpActivation::relu, MlpActivation::identity, LossKind::squared_error},
                           {MlpActivation::leaky_relu, MlpActivation::exp, LossKind::poisson}};

// Large enough that the products are shared out and the gradient takes several row blocks.
TEST(Perceptron, SameBitsOnAnyThreadCountAndInstructionSet) {
  for (const Kind& k : kKinds) {
    const Fixture f = fixture(k.hidden, k.output, 9000, {40, 96, 33, 7}, 11);
    const Result pooled = run(f, k.loss);
    expect_same(pooled, run_on_one_thread(f, k.loss), activation_name(k.hidden));
    const auto saved = kernels::active_capability();
    for (auto c : testing::runnable_capabilities()) {
      if (c == kernels::Capability::baseline) continue;  // no FMA: its products round differently
      ASSERT_TRUE(kernels::set_capability(c));
      expect_same(pooled, run(f, k.loss), kernels::capability_name(c));
    }
    kernels::set_capability(saved);
  }
}

TEST(Perceptron, EachRowsPredictionIsIndependentOfTheOtherRows) {
  const Fixture f = fixture(MlpActivation::tanh, MlpActivation::softmax, 700, {13, 50, 5}, 5);
  const Matrix whole = predict(f.net, RowSource(f.X));
  for (Index begin : {Index{0}, Index{3}, Index{255}, Index{699}}) {
    const Matrix part = predict(f.net, RowSource(f.X.middleRows(begin, 1)));
    EXPECT_TRUE(same_bits(part, whole.middleRows(begin, 1))) << "row " << begin;
  }
}

// The gradient against central differences of the loss, evaluated in float on a tiny
// network whose loss is far from float's resolution.
TEST(Perceptron, GradientMatchesFiniteDifferences) {
  for (const Kind& k : kKinds) {
    Fixture f = fixture(k.hidden, k.output, 6, {3, 4, 2}, 9);
    Gradients grads;
    // scikit-learn's squared_error gradient leaves out the mean over outputs of its loss (so
    // it is checked without the penalty, which has none).
    const double scale = k.loss == LossKind::squared_error ? 2.0 : 1.0;
    const float alpha = k.loss == LossKind::squared_error ? 0.0f : 0.5f;
    loss_and_gradient(f.net, RowSource(f.X), f.Y, f.weight.data(), alpha, k.loss, grads);
    for (std::size_t layer = 0; layer < 2; ++layer) {
      for (Matrix* p : {&f.net.weights[layer], &f.net.biases[layer]}) {
        const Matrix& g = p == &f.net.weights[layer] ? grads.weights[layer] : grads.biases[layer];
        for (Index i = 0; i < p->size(); ++i) {
          const float kept = p->data()[i], h = 1e-3f;  // small enough not to cross a ReLU kink here
          Gradients unused;
          p->data()[i] = kept + h;
          const double up = loss_and_gradient(f.net, RowSource(f.X), f.Y, f.weight.data(), alpha, k.loss, unused);
          p->data()[i] = kept - h;
          const double down = loss_and_gradient(f.net, RowSource(f.X), f.Y, f.weight.data(), alpha, k.loss, unused);
          p->data()[i] = kept;
          EXPECT_NEAR(g.data()[i], scale * (up - down) / (2.0 * h), 2e-3 + 2e-2 * std::abs(g.data()[i]))
              << activation_name(k.hidden) << " layer " << layer << " element " << i;
        }
      }
    }
  }
}

}  // namespace
}  // namespace talvex::core
