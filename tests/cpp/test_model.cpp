#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/graph.hpp"
#include "core/layer.hpp"
#include "core/model.hpp"
#include "core/random.hpp"
#include "helpers.hpp"
#include "layers/activations.hpp"
#include "layers/dense.hpp"
#include "layers/sequential.hpp"

using namespace talvex;
using core::Matrix;
using core::Model;
using layers::DenseLayer;
using talvex::testing::same;

namespace {

Matrix ramp(int rows, int cols, float scale) {
  Matrix m(rows, cols);
  for (Eigen::Index i = 0; i < m.size(); ++i) m.data()[i] = scale * static_cast<float>((i * 7) % 11) - 0.3f;
  return m;
}

}  // namespace

TEST(Model, CompileRefusesMissingPiecesAndChangesNothing) {
  Model model;
  model.add(std::make_shared<DenseLayer>(2, 2));
  auto sgd = std::make_shared<core::SGD>(0.1f);
  auto mse = std::make_shared<core::MSELoss>();
  try {
    model.compile(nullptr, mse, nullptr);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Optimizer and loss function must be provided.");
  }
  EXPECT_THROW(model.compile(sgd, nullptr, nullptr), std::invalid_argument);
  EXPECT_FALSE(model.compiled());
  EXPECT_TRUE(model.params().empty());
  model.compile(sgd, mse, nullptr);
  EXPECT_EQ(model.params().size(), 2u);
  EXPECT_EQ(sgd->parameters(), model.params());
}

TEST(Model, AddOnACompiledModelHandsOverTheListAndRestartsAdam) {
  Model model;
  auto adam = std::make_shared<core::Adam>(0.01f);
  model.compile(adam, std::make_shared<core::MSELoss>(), nullptr);
  EXPECT_TRUE(adam->parameters().empty());
  model.add(std::make_shared<DenseLayer>(3, 2));
  EXPECT_EQ(adam->parameters().size(), 2u);
  const Matrix X = ramp(8, 3, 0.1f), y = ramp(8, 2, 0.2f);
  model.fit(X, y, 2, 4, 1e-4f, 10, false);
  EXPECT_EQ(adam->step_count(), 4);
  model.add(std::make_shared<layers::ReLULayer>());
  EXPECT_EQ(adam->step_count(), 0);
  EXPECT_EQ(adam->first_moments().size(), 2u);
  EXPECT_TRUE(adam->first_moments()[0].isZero());
}

// One epoch of fit against the same loop written out by hand: shuffle, scatter rows,
// consecutive batches (the last one short), forward, loss, backward, penalty, step, clear.
TEST(Model, FitFollowsTheDocumentedBatchLoop) {
  const Matrix X = ramp(10, 3, 0.1f), y = ramp(10, 2, 0.05f);
  core::set_seed(77);
  auto trained = std::make_shared<DenseLayer>(3, 2);
  core::set_seed(77);
  DenseLayer manual(3, 2);

  Model model;
  model.add(trained);
  auto reg = std::make_shared<core::L2Regularizer>(0.01f);
  model.compile(std::make_shared<core::SGD>(0.1f), std::make_shared<core::MSELoss>(), reg);
  core::set_seed(5);
  ::testing::internal::CaptureStdout();
  model.fit(X, y, 1, 4, 1e-4f, 10, true);
  const std::string printed = ::testing::internal::GetCapturedStdout();

  core::set_seed(5);
  std::vector<std::int32_t> order(10);
  std::iota(order.begin(), order.end(), 0);
  core::shuffle_indices(core::shared_rng(), order);
  Matrix xs(10, 3), ys(10, 2);
  for (int i = 0; i < 10; ++i) {
    xs.row(order[i]) = X.row(i);
    ys.row(order[i]) = y.row(i);
  }
  core::MSELoss mse;
  core::SGD sgd(0.1f);
  sgd.set_parameters(manual.parameters());
  float sum = 0.0f;
  for (int start = 0; start < 10; start += 4) {
    const int rows = std::min(4, 10 - start);
    core::Graph graph(true);
    core::Tensor* in = graph.make_tensor(rows, 3, false);
    in->value = xs.middleRows(start, rows);
    core::Tensor* target = graph.make_tensor(rows, 2, false);
    target->value = ys.middleRows(start, rows);
    sum = sum + mse.compute(manual.forward(graph, in), target);
    graph.backward();
    sum = sum + reg->apply(manual.parameters());
    sgd.step();
    manual.weights.grad.setZero();
    manual.bias.grad.setZero();
  }
  EXPECT_TRUE(same(trained->weights.value, manual.weights.value));
  EXPECT_TRUE(same(trained->bias.value, manual.bias.value));
  EXPECT_TRUE(trained->weights.grad.isZero() && trained->bias.grad.isZero());
  std::ostringstream expected;
  expected << "Epoch 0 | Loss: " << sum / 3.0f << "\n";
  EXPECT_EQ(printed, expected.str());
}

TEST(Model, FailedFitLeavesGradientsClearAndTheModelUsable) {
  Model model;
  auto dense = std::make_shared<DenseLayer>(2, 3);
  model.add(dense);
  model.compile(std::make_shared<core::SGD>(0.1f), std::make_shared<core::SoftmaxCrossEntropyLoss>(), nullptr);
  const Matrix X = ramp(6, 2, 0.2f);
  Matrix y = Matrix::Zero(6, 3);
  y.col(0).setOnes();
  EXPECT_THROW(model.fit(X, Matrix::Zero(6, 2), 1, 2, 0, 1, false), std::invalid_argument);
  EXPECT_THROW(model.fit(X, y, 1, 0, 0, 1, false), std::invalid_argument);
  EXPECT_THROW(model.fit(ramp(6, 3, 0.1f), y, 1, 2, 0, 1, false), std::invalid_argument);
  EXPECT_TRUE(dense->weights.grad.isZero());
  const Matrix before = dense->weights.value;
  model.fit(X, y, 1, 2, 0, 1, false);
  EXPECT_FALSE(same(dense->weights.value, before));
}

TEST(Model, PredictMatchesForwardAndLeavesStateAlone) {
  core::set_seed(1);
  Model model;
  auto d1 = std::make_shared<DenseLayer>(3, 4);
  model.add(d1);
  model.add(std::make_shared<layers::LeakyReLULayer>(0.1f));
  model.add(std::make_shared<DenseLayer>(4, 2));
  const Matrix X = ramp(5, 3, 0.3f);
  const Matrix out = model.predict(X);
  core::Graph graph(false);
  core::Tensor* in = graph.make_tensor(5, 3, false);
  in->value = X;
  EXPECT_TRUE(same(out, model.network()->forward(graph, in)->value));
  EXPECT_TRUE(d1->weights.grad.isZero());
  EXPECT_THROW(model.predict(ramp(5, 2, 0.3f)), std::invalid_argument);
  Model empty;
  EXPECT_TRUE(same(empty.predict(X), X));
}

TEST(Model, ARowOfATrainingBatchGetsItsPredictOutput) {
  // Wide enough for several tiles and panels, and a batch that is no multiple of any tile.
  core::set_seed(2);
  Model model;
  model.add(std::make_shared<DenseLayer>(37, 70));
  model.add(std::make_shared<layers::ReLULayer>());
  model.add(std::make_shared<DenseLayer>(70, 17));
  const Matrix X = Matrix::Random(45, 37);
  core::Graph graph(true);  // as in fit: gradients recorded
  core::Tensor* in = graph.make_tensor(45, 37, false);
  in->value = X;
  const Matrix batch = model.network()->forward(graph, in)->value;
  for (int i : {0, 13, 44}) {
    EXPECT_TRUE(same(model.predict(X.middleRows(i, 1)), batch.middleRows(i, 1))) << "row " << i;
  }
}

namespace {

// Two models over equal layers 3 → 2 (same seed), compiled with one optimizer.
struct TwoModels {
  explicit TwoModels(std::shared_ptr<core::Optimizer> shared) : optimizer(std::move(shared)) {
    core::set_seed(8);
    dense_a = std::make_shared<DenseLayer>(3, 2);
    core::set_seed(8);
    dense_b = std::make_shared<DenseLayer>(3, 2);
    a.add(dense_a);
    b->add(dense_b);
    a.compile(optimizer, std::make_shared<core::MSELoss>(), nullptr);
    b->compile(optimizer, std::make_shared<core::MSELoss>(), nullptr);
  }

  std::shared_ptr<core::Optimizer> optimizer;
  std::shared_ptr<DenseLayer> dense_a, dense_b;
  Model a;
  std::unique_ptr<Model> b = std::make_unique<Model>();
};

std::shared_ptr<core::Optimizer> make_optimizer(const std::string& kind) {
  if (kind == "sgd") return std::make_shared<core::SGD>(0.1f);
  return std::make_shared<core::Adam>(0.1f);
}

}  // namespace

class SharedOptimizer : public ::testing::TestWithParam<std::string> {};

TEST_P(SharedOptimizer, FitTrainsTheModelItIsCalledOn) {
  TwoModels m(make_optimizer(GetParam()));
  const Matrix X = ramp(8, 3, 0.1f), y = ramp(8, 2, 0.2f);
  const Matrix b_before = m.dense_b->weights.value;
  const Matrix a_before = m.dense_a->weights.value;
  m.a.fit(X, y, 2, 4, 1e-4f, 10, false);
  EXPECT_FALSE(same(m.dense_a->weights.value, a_before));
  EXPECT_TRUE(same(m.dense_b->weights.value, b_before));
  EXPECT_EQ(m.optimizer->parameters(), m.a.params());

  // B's fit takes the optimizer over and trains B from where it was.
  const Matrix a_after = m.dense_a->weights.value;
  m.b->fit(X, y, 2, 4, 1e-4f, 10, false);
  EXPECT_TRUE(same(m.dense_a->weights.value, a_after));
  EXPECT_FALSE(same(m.dense_b->weights.value, b_before));
  EXPECT_EQ(m.optimizer->parameters(), m.b->params());

  // The optimizer still points into B until B goes; then A takes it back.
  m.b.reset();
  EXPECT_TRUE(m.optimizer->parameters().empty());
  m.a.fit(X, y, 1, 4, 1e-4f, 10, false);
  EXPECT_FALSE(same(m.dense_a->weights.value, a_after));
  EXPECT_EQ(m.optimizer->parameters(), m.a.params());
}

INSTANTIATE_TEST_SUITE_P(Optimizers, SharedOptimizer, ::testing::Values("sgd", "adam"));

TEST(Model, UnchangedModelKeepsAdamStateAcrossFits) {
  Model model;
  model.add(std::make_shared<DenseLayer>(3, 2));
  auto adam = std::make_shared<core::Adam>(0.01f);
  model.compile(adam, std::make_shared<core::MSELoss>(), nullptr);
  const Matrix X = ramp(8, 3, 0.1f), y = ramp(8, 2, 0.2f);
  model.fit(X, y, 1, 4, 1e-4f, 10, false);
  model.fit(X, y, 1, 4, 1e-4f, 10, false);
  EXPECT_EQ(adam->step_count(), 4);
}

// A layer added to a nested container after compile trains from the next fit on, exactly as
// if it had been there at compile.
TEST(Model, LayerAddedToANestedContainerAfterCompileTrains) {
  const Matrix X = ramp(8, 3, 0.1f), y = ramp(8, 2, 0.2f);
  auto run = [&](bool add_late) {
    core::set_seed(4);
    auto first = std::make_shared<DenseLayer>(3, 4);
    auto late = std::make_shared<DenseLayer>(4, 2);
    auto inner = std::make_shared<layers::Sequential>();
    inner->add(first);
    Model model;
    model.add(inner);
    if (!add_late) inner->add(late);
    model.compile(std::make_shared<core::Adam>(0.01f), std::make_shared<core::MSELoss>(), nullptr);
    if (add_late) inner->add(late);
    core::set_seed(6);
    model.fit(X, y, 3, 4, 1e-4f, 10, false);
    EXPECT_TRUE(late->weights.grad.isZero());
    return std::make_pair(first->weights.value, late->weights.value);
  };
  const auto expected = run(false), got = run(true);
  EXPECT_TRUE(same(got.first, expected.first));
  EXPECT_TRUE(same(got.second, expected.second));
}

// A stop check that throws at its n-th call ends fit wherever that call falls (between
// batches, between the operations of one, while the calling thread waits): the weights are
// those after a whole number of batches, never of a step cut short, every gradient is zero,
// and training resumes normally afterwards. Some calls fall inside a batch (the layer's
// products are large enough to be cut into pieces, with stop points between them).
TEST(Model, StopCheckEndsFitOutsideTheOptimizerStep) {
  const Matrix X = ramp(12, 512, 0.01f), y = ramp(12, 1024, 0.02f);
  auto build = [](Model& model) {
    core::set_seed(2);
    auto dense = std::make_shared<DenseLayer>(512, 1024);
    model.add(dense);
    model.compile(std::make_shared<core::Adam>(0.1f), std::make_shared<core::MSELoss>(),
                  std::make_shared<core::L2Regularizer>(0.01f));
    return dense;
  };
  // The weights after each of the first batches of the same shuffle, taken one by one.
  Model manual;
  auto manual_dense = build(manual);
  manual.refresh_params();
  core::set_seed(9);
  std::vector<std::int32_t> order(12);
  std::iota(order.begin(), order.end(), 0);
  core::shuffle_indices(core::shared_rng(), order);
  std::vector<std::int32_t> source(12);
  for (int i = 0; i < 12; ++i) source[order[i]] = i;
  core::Graph graph(true);
  float sum = 0.0f;
  std::vector<Matrix> after{manual_dense->weights.value};
  for (int batch = 0; batch < 3; ++batch) {
    manual.train_batch(graph, X, y, Model::BatchRows{source.data() + 4 * batch, 4},
                       Model::BatchRows{source.data() + 4 * batch + 4, batch < 2 ? 4 : 0}, sum);
    after.push_back(manual_dense->weights.value);
  }

  int most_calls_in_a_batch = 0;
  for (int stop_at = 1; stop_at <= 12; ++stop_at) {
    Model stopped;
    auto dense = build(stopped);
    int calls = 0;
    core::StopCheck stop = [&] {
      if (++calls == stop_at) throw std::range_error("stop");
    };
    core::set_seed(9);
    EXPECT_THROW(stopped.fit(X, y, 100, 4, 1e-4f, 10, false, stop), std::range_error);
    EXPECT_TRUE(dense->weights.grad.isZero() && dense->bias.grad.isZero()) << "stopped at call " << stop_at;
    int whole_batches = -1;
    for (int b = 0; b < static_cast<int>(after.size()); ++b) {
      if (talvex::testing::same_bits(dense->weights.value, after[b])) whole_batches = b;
    }
    EXPECT_GE(whole_batches, 0) << "stopped at call " << stop_at << ": weights of no whole batch";
    if (whole_batches == 0) most_calls_in_a_batch = stop_at;
    stopped.fit(X, y, 1, 4, 1e-4f, 10, false);
    EXPECT_TRUE(dense->weights.grad.isZero());
    EXPECT_TRUE(dense->weights.value.allFinite());
  }
  EXPECT_GE(most_calls_in_a_batch, 2) << "the check runs only between batches";
}

// A deep network of narrow layers has stop points inside a batch too: a check that throws
// at its first call ends the first batch before its step.
TEST(Model, StopCheckRunsWithinTheBatchesOfADeepNarrowNetwork) {
  const Matrix X = ramp(8, 2, 0.1f), y = ramp(8, 2, 0.2f);
  Model model;
  core::set_seed(4);
  auto dense = std::make_shared<DenseLayer>(2, 2);
  model.add(dense);
  for (int i = 0; i < 100; ++i) model.add(std::make_shared<layers::LeakyReLULayer>(0.5f));
  model.compile(std::make_shared<core::SGD>(0.1f), std::make_shared<core::MSELoss>(), nullptr);
  const Matrix before = dense->weights.value;
  core::StopCheck stop = [] { throw std::range_error("stop"); };
  EXPECT_THROW(model.fit(X, y, 1, 8, 1e-4f, 10, false, stop), std::range_error);
  EXPECT_TRUE(talvex::testing::same_bits(dense->weights.value, before));
  EXPECT_TRUE(dense->weights.grad.isZero());
}

TEST(Model, FitHoldsTheTrainingGateOfEveryDenseLayerItTrains) {
  // A layer placed twice, one inside a container: reads that must see a layer whole
  // (changes of its gate) are refused while fit trains it, and possible again afterwards.
  auto tied = std::make_shared<DenseLayer>(3, 3);
  auto inner = std::make_shared<DenseLayer>(3, 3);
  auto container = std::make_shared<layers::Sequential>();
  container->add(inner);
  Model model;
  model.add(tied);
  model.add(container);
  model.add(tied);
  model.compile(std::make_shared<core::SGD>(0.1f), std::make_shared<core::MSELoss>(), nullptr);
  const std::vector<std::shared_ptr<DenseLayer>> dense{tied, inner};
  int calls = 0, readable = 0;
  core::StopCheck stop = [&] {
    for (const auto& layer : dense) readable += layer->training_gate().try_change([] {}) ? 1 : 0;
    if (++calls == 2) throw std::range_error("stop");
  };
  const Matrix X = ramp(8, 3, 0.1f);
  EXPECT_THROW(model.fit(X, X, 100, 4, 1e-4f, 10, false, stop), std::range_error);
  EXPECT_EQ(readable, 0);
  for (const auto& layer : dense) EXPECT_TRUE(layer->training_gate().try_change([] {}));
}

namespace {

// Passes its input on; on any thread but the one that made the call it first waits, up to
// two seconds, until `calls` reaches 2.
class WaitForCalls : public core::Layer {
 public:
  explicit WaitForCalls(const std::atomic<int>& calls) : calls_(calls), caller_(std::this_thread::get_id()) {}
  core::Tensor* forward(core::Graph&, core::Tensor* input) override {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::this_thread::get_id() != caller_ && calls_.load() < 2 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return input;
  }
  core::ParameterList parameters() override { return {}; }

 private:
  const std::atomic<int>& calls_;
  const std::thread::id caller_;
};

}  // namespace

// The calling thread runs the stop check between the blocks it takes and while it waits for
// the workers' blocks: a check that throws at its second call ends predict whether the
// calling thread gets one block, both, or none (the workers' blocks wait for that call).
TEST(Model, StopCheckEndsPredictWhateverBlocksTheCallingThreadGets) {
  std::atomic<int> calls{0};
  Model model;
  model.add(std::make_shared<DenseLayer>(8, 8));
  model.add(std::make_shared<WaitForCalls>(calls));
  const Matrix X = Matrix::Ones(2 * core::kPredictBlockRows, 8);
  core::StopCheck stop = [&calls] {
    if (++calls == 2) throw std::range_error("stop");
  };
  EXPECT_THROW(model.predict(X, stop), std::range_error);
  EXPECT_EQ(model.predict(X).rows(), X.rows());
}

namespace {

// A model of copies of `original`'s dense layers, restored with `optimizer` (Model::restore_compiled).
std::unique_ptr<Model> restored_copy(const std::vector<std::shared_ptr<DenseLayer>>& original,
                                     std::shared_ptr<core::Optimizer> optimizer, bool resume) {
  auto model = std::make_unique<Model>();
  for (const auto& layer : original) model->add(std::make_shared<DenseLayer>(layer->get_weights(), layer->get_bias()));
  model->restore_compiled(std::move(optimizer), std::make_shared<core::MSELoss>(), nullptr, resume);
  return model;
}

}  // namespace

TEST(Model, RestoredModelResumesAdamOnlyWhenTheOriginalWould) {
  const Matrix X = ramp(8, 3, 0.1f), y = ramp(8, 2, 0.2f);
  Model original;
  std::vector<std::shared_ptr<DenseLayer>> dense{std::make_shared<DenseLayer>(3, 4), std::make_shared<DenseLayer>(4, 2)};
  for (const auto& layer : dense) original.add(layer);
  auto adam = std::make_shared<core::Adam>(0.01f);
  original.compile(adam, std::make_shared<core::MSELoss>(), nullptr);
  original.fit(X, y, 2, 4, 1e-4f, 10, false);
  ASSERT_TRUE(original.keeps_optimizer_state());

  auto saved = [&] {
    auto copy = std::make_shared<core::Adam>(0.01f);
    copy->load_state(adam->step_count(), adam->first_moments(), adam->second_moments());
    return copy;
  };
  auto resumed_adam = saved();
  auto resumed = restored_copy(dense, resumed_adam, true);
  auto restarted = restored_copy(dense, saved(), false);
  EXPECT_TRUE(resumed->keeps_optimizer_state());
  EXPECT_FALSE(restarted->keeps_optimizer_state());

  core::set_seed(9);
  original.fit(X, y, 1, 4, 1e-4f, 10, false);
  core::set_seed(9);
  resumed->fit(X, y, 1, 4, 1e-4f, 10, false);
  EXPECT_TRUE(same(resumed->predict(X), original.predict(X)));
  EXPECT_EQ(resumed_adam->step_count(), adam->step_count());
  restarted->fit(X, y, 1, 4, 1e-4f, 10, false);
  EXPECT_EQ(std::static_pointer_cast<core::Adam>(restarted->optimizer())->step_count(), 2);

  // An optimizer that already serves a model is left to it; one whose state does not fit is refused.
  auto shared = restored_copy(dense, resumed_adam, true);
  EXPECT_TRUE(resumed->keeps_optimizer_state());
  EXPECT_FALSE(shared->keeps_optimizer_state());
  Model mismatched;
  mismatched.add(std::make_shared<DenseLayer>(3, 5));
  EXPECT_THROW(mismatched.restore_compiled(saved(), std::make_shared<core::MSELoss>(), nullptr, true),
               std::invalid_argument);
  EXPECT_FALSE(mismatched.compiled());
}
