#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <random>
#include <thread>
#include <vector>

#include "core/mlp/trainer.hpp"
#include "core/parallel.hpp"
#include "helpers.hpp"

namespace talvex::core {
namespace {

using testing::mat;
using testing::same_bits;

// One identity unit, y = w·x + b, on one row: every step by hand.
Perceptron unit(float w, float b) {
  Perceptron net;
  net.hidden = MlpActivation::identity;
  net.output = MlpActivation::identity;
  net.weights.push_back(mat({{w}}));
  net.biases.push_back(mat({{b}}));
  return net;
}

TEST(Trainer, StepsAsWorkedByHand) {
  const Matrix X = mat({{2.0f}}), Y = mat({{1.0f}});
  struct Case {
    Solver solver;
    bool nesterov;
    float w, b;  // after two steps, worked out below
  };
  // From w = 0.5, b = 0.25, alpha = 0.5, lr = 0.1: p = 1.25, error 0.25; gradients
  // gw = (2 · 0.25 + 0.5 · 0.5) / 1 = 0.75, gb = 0.25.
  //  SGD, momentum 0.9: v = -0.075, -0.025; plain: w = 0.425, b = 0.225.
  //    Step 2: p = 1.075, error 0.075, gw = 0.15 + 0.2125 = 0.3625, gb = 0.075;
  //    v = 0.9 · -0.075 - 0.03625 = -0.10375, 0.9 · -0.025 - 0.0075 = -0.03; w = 0.32125, b = 0.195.
  //  Nesterov: w = 0.5 + (0.9 · -0.075 - 0.075) = 0.3575, b = 0.25 + (0.9 · -0.025 - 0.025) = 0.2025.
  //    Step 2: p = 0.9175, error -0.0825, gw = -0.165 + 0.17875 = 0.01375, gb = -0.0825;
  //    v = -0.0675 - 0.001375 = -0.068875, -0.0225 + 0.00825 = -0.01425;
  //    w = 0.3575 + (0.9 · -0.068875 - 0.001375) = 0.2941375, b = 0.2025 + (-0.012825 + 0.00825) = 0.197925.
  //  Adam (0.9, 0.999, eps 1e-8): each step moves by about lr · sign(g) (bias-corrected
  //    m / √v = ±1 on step 1); w = 0.4, b = 0.15, then step 2 with p = 0.95, error -0.05,
  //    gw = -0.1 + 0.2 = 0.1, gb = -0.05: m = 0.075 + 0.01 = 0.0775 (w), v = 0.00056…
  const Case cases[] = {{Solver::sgd, false, 0.32125f, 0.195f}, {Solver::sgd, true, 0.2941375f, 0.197925f}};
  for (const Case& c : cases) {
    Perceptron net = unit(0.5f, 0.25f);
    TrainerOptions o;
    o.solver = c.solver;
    o.nesterov = c.nesterov;
    o.learning_rate_init = 0.1;
    o.momentum = 0.9;
    o.alpha = 0.5;
    o.batch_size = 1;
    o.shuffle = false;
    Trainer trainer(o);
    trainer.run(net, RowSource(X), Y, nullptr, std::nullopt, 2, false, nullptr);
    EXPECT_NEAR(net.weights[0](0, 0), c.w, 1e-6f) << "nesterov " << c.nesterov;
    EXPECT_NEAR(net.biases[0](0, 0), c.b, 1e-6f) << "nesterov " << c.nesterov;
    // The loss of step 1 is ½ · 0.25² + ½ · 0.5 · 0.25 = 0.09375; of step 2 (from the weights then).
    EXPECT_NEAR(trainer.state.loss_curve[0], 0.09375, 1e-7);
  }
  // Adam's first step moves each parameter by lr exactly (up to epsilon): m̂ / √v̂ = sign(g).
  Perceptron net = unit(0.5f, 0.25f);
  TrainerOptions o;
  o.solver = Solver::adam;
  o.learning_rate_init = 0.1;
  o.alpha = 0.5;
  o.batch_size = 1;
  Trainer adam(o);
  adam.run(net, RowSource(X), Y, nullptr, std::nullopt, 1, true, nullptr);
  EXPECT_NEAR(net.weights[0](0, 0), 0.4f, 1e-6f);
  EXPECT_NEAR(net.biases[0](0, 0), 0.15f, 1e-6f);
}

// A fit whose products are shared out, repeated as one task of a pool call (all on one thread).
TEST(Trainer, SameBitsOnAnyThreadCount) {
  std::mt19937 rng(3);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  auto random = [&](Index r, Index c) {
    Matrix m(r, c);
    for (Index i = 0; i < m.size(); ++i) m.data()[i] = normal(rng) * 0.3f;
    return m;
  };
  Perceptron start;
  start.hidden = MlpActivation::tanh;
  start.output = MlpActivation::softmax;
  start.weights = {random(60, 256), random(256, 128), random(128, 4)};
  start.biases = {random(1, 256), random(1, 128), random(1, 4)};
  const Matrix X = random(1100, 60);
  Matrix Y = Matrix::Zero(1100, 4);
  for (Index r = 0; r < 1100; ++r) Y(r, r % 4) = 1.0f;
  const Matrix X_val = random(300, 60), Y_val = Y.topRows(300);
  TrainerOptions o;
  o.solver = Solver::sgd;
  o.loss = LossKind::log_loss;
  o.batch_size = 256;
  o.seed = 17;
  o.score = Score::accuracy;
  auto fit = [&](Perceptron& net) {
    Trainer trainer(o);
    const RowSource val(X_val);
    trainer.run(net, RowSource(X), Y, nullptr, Validation{&val, Y_val, nullptr}, 3, false, nullptr);
    return trainer.state;
  };
  Perceptron pooled = start, alone = start;
  const TrainerState a = fit(pooled);
  TrainerState b;
  auto task = [&](int t) {
    if (t == 0) b = fit(alone);
  };
  parallel_tasks(2, task);
  EXPECT_EQ(a.loss_curve, b.loss_curve);
  EXPECT_EQ(a.validation_scores, b.validation_scores);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(same_bits(pooled.weights[i], alone.weights[i])) << "layer " << i;
    EXPECT_TRUE(same_bits(pooled.biases[i], alone.biases[i])) << "layer " << i;
  }
}

// Whether the parameters are all the best ones or, but for a few elements that two steps
// brought back to their best value by chance, none of them: a child forked while another
// thread's run puts the best weights back must find the copy whole or not begun.
bool restored_whole_or_not_at_all(const Perceptron& net, const std::vector<Matrix>& best) {
  Index equal = 0, total = 0;
  for (std::size_t i = 0; i < best.size(); ++i) {
    const Matrix& p = i < net.weights.size() ? net.weights[i] : net.biases[i - net.weights.size()];
    equal += (p.array() == best[i].array()).count();
    total += p.size();
  }
  return equal == total || equal <= total / 10000;
}

TEST(Trainer, ChildForkedDuringTheBestWeightsRestoreFindsThemWhole) {
  // The validation targets are constant: every epoch scores 0, so the best weights stay those
  // of the first epoch ever, and each run's two steps are undone by the restore at its end.
  std::mt19937 rng(5);
  std::normal_distribution<float> normal(0.0f, 0.1f);
  auto random = [&](Index r, Index c) {
    Matrix m(r, c);
    for (Index i = 0; i < m.size(); ++i) m.data()[i] = normal(rng);
    return m;
  };
  Perceptron net;
  net.hidden = MlpActivation::identity;
  net.output = MlpActivation::identity;
  net.weights = {random(1024, 1024), random(1024, 1)};
  net.biases = {random(1, 1024), random(1, 1)};
  const Matrix X = random(4, 1024), Y = Matrix::Constant(4, 1, 1.0f), X_val = random(2, 1024);
  const Matrix Y_val = Matrix::Constant(2, 1, 1.0f);
  const RowSource rows(X), val(X_val);
  TrainerOptions o;
  o.batch_size = 4;
  o.shuffle = false;
  o.tol = 0.0;
  Trainer trainer(o);
  auto fit = [&] { trainer.run(net, rows, Y, nullptr, Validation{&val, Y_val, nullptr}, 2, false, nullptr); };
  fit();
  const std::vector<Matrix> best = trainer.state.best_parameters;
  ASSERT_TRUE(restored_whole_or_not_at_all(net, best));
  std::atomic<bool> done{false};
  std::thread fits([&] {
    while (!done.load()) fit();
  });
  int torn = 0;
  constexpr int kForks = 100;
  for (int i = 0; i < kForks; ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(i % 7 * 300));
    const pid_t pid = fork();
    if (pid == 0) {
      alarm(5);
      _exit(restored_whole_or_not_at_all(net, best) ? 0 : 1);
    }
    int status = 0;
    const bool exited = waitpid(pid, &status, 0) == pid && WIFEXITED(status);
    EXPECT_TRUE(exited) << "child " << i << " was not waited for, or was ended by a signal";
    torn += exited && WEXITSTATUS(status) != 0;
  }
  done = true;
  fits.join();
  EXPECT_EQ(torn, 0) << "children of " << kForks << " that found the best weights partly restored";
}

TEST(ShuffleGenerator, IsAPermutationAndFollowsItsSeed) {
  std::vector<std::int32_t> a(1000), b(1000);
  for (int i = 0; i < 1000; ++i) a[i] = b[i] = i;
  ShuffleGenerator g(42), h(42);
  g.shuffle(a);
  h.shuffle(b);
  EXPECT_EQ(a, b);
  std::vector<std::int32_t> sorted = a;
  std::sort(sorted.begin(), sorted.end());
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(sorted[i], i);
  EXPECT_NE(a[0] + a[1] * 1000, 0 + 1 * 1000);  // moved
  // The sequence is fixed by the seed: the first draws of seed 0, on every machine.
  ShuffleGenerator zero(0);
  EXPECT_EQ(zero.next(), 0x99ec5f36cb75f2b4ull);
}

}  // namespace
}  // namespace talvex::core
