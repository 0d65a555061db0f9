#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <new>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/random.hpp"
#include "helpers.hpp"
#include "layers/activations.hpp"
#include "layers/dense.hpp"
#include "layers/sequential.hpp"

using namespace talvex;
using core::Graph;
using core::Matrix;
using core::Tensor;
using layers::DenseLayer;
using layers::LeakyReLULayer;
using layers::ReLULayer;
using layers::Sequential;
using layers::SequentialUse;
using talvex::testing::mat;
using talvex::testing::same;

TEST(DenseLayer, InitialWeightsFollowTheStandardSequence) {
  core::set_seed(5489);
  DenseLayer layer(3, 3);  // limit is exactly 1
  std::mt19937 reference(5489);
  for (int j = 0; j < 3; ++j) {
    const float u = static_cast<float>(reference() >> 8) * 5.9604645e-8f;
    EXPECT_EQ(layer.weights.value(0, j), u * 2.0f + -1.0f) << "column " << j;
  }
  EXPECT_TRUE(layer.bias.value.isZero());
  EXPECT_TRUE(layer.weights.requires_grad && layer.bias.requires_grad);
  EXPECT_EQ(layer.weights.grad.rows(), 3);
}

TEST(DenseLayer, GlorotLimitAndContinuingSequence) {
  core::set_seed(11);
  DenseLayer first(2, 3), second(2, 3);
  const float limit = static_cast<float>(std::sqrt(static_cast<double>(6.0f / 5.0f)));
  EXPECT_LE(first.weights.value.cwiseAbs().maxCoeff(), limit);
  EXPECT_FALSE(same(first.weights.value, second.weights.value));
  core::set_seed(11);
  DenseLayer again(2, 3);
  EXPECT_TRUE(same(again.weights.value, first.weights.value));
}

TEST(DenseLayer, EmptySizesDrawNothing) {
  core::set_seed(3);
  DenseLayer no_inputs(0, 4), no_outputs(5, 0);
  std::mt19937 reference(3);
  EXPECT_EQ(core::shared_rng()(), reference());
  Graph graph(false);
  Tensor x(Matrix(2, 0), false);
  no_inputs.bias.value = mat({{1, 2, 3, 4}});
  EXPECT_TRUE(same(no_inputs.forward(graph, &x)->value, mat({{1, 2, 3, 4}, {1, 2, 3, 4}})));
}

TEST(DenseLayer, BadSizesAreRefusedBeforeDrawing) {
  core::set_seed(3);
  EXPECT_THROW(DenseLayer(-1, 4), std::invalid_argument);
  EXPECT_THROW(DenseLayer(4, -1), std::invalid_argument);
  EXPECT_THROW(DenseLayer(65536, 65536), std::bad_alloc);
  std::mt19937 reference(3);
  EXPECT_EQ(core::shared_rng()(), reference());
}

TEST(DenseLayer, ForwardAndParameterGradients) {
  DenseLayer layer(2, 2);
  layer.weights.value = mat({{1, 2}, {3, 4}});
  layer.bias.value = mat({{0.5f, -0.5f}});
  Graph graph(true);
  Tensor* x = graph.make_tensor(2, 2, false);
  x->value = mat({{1, 0}, {2, 1}});
  Tensor* y = layer.forward(graph, x);
  EXPECT_TRUE(same(y->value, mat({{1.5f, 1.5f}, {5.5f, 7.5f}})));
  EXPECT_EQ(graph.tape().size(), 2u);
  y->grad = mat({{1, 0}, {0, 1}});
  graph.backward();
  EXPECT_TRUE(same(layer.bias.grad, mat({{1, 1}})));
  EXPECT_TRUE(same(layer.weights.grad, mat({{1, 2}, {0, 1}})));
  EXPECT_EQ(layer.parameters(), (core::ParameterList{&layer.weights, &layer.bias}));
}

TEST(Activations, HaveNoParameters) {
  EXPECT_TRUE(ReLULayer().parameters().empty());
  EXPECT_TRUE(LeakyReLULayer(0.2f).parameters().empty());
}

TEST(Sequential, EmptyReturnsItsInput) {
  Sequential seq;
  Graph graph(true);
  Tensor* x = graph.make_tensor(2, 2, false);
  EXPECT_EQ(seq.forward(graph, x), x);
  EXPECT_TRUE(seq.parameters().empty());
}

TEST(Sequential, ParameterOrderFlattensNestedContainersAndRepeats) {
  auto d1 = std::make_shared<DenseLayer>(3, 4), d2 = std::make_shared<DenseLayer>(4, 2);
  auto inner = std::make_shared<Sequential>();
  inner->add(d2);
  inner->add(std::make_shared<ReLULayer>());
  Sequential outer;
  outer.add(d1);
  outer.add(std::make_shared<ReLULayer>());
  outer.add(inner);
  outer.add(d1);
  EXPECT_EQ(outer.parameters(), (core::ParameterList{&d1->weights, &d1->bias, &d2->weights, &d2->bias,
                                                      &d1->weights, &d1->bias}));
}

TEST(Sequential, LayerAddedTwiceRunsTwiceAndAccumulatesBothUses) {
  auto d = std::make_shared<DenseLayer>(2, 2);
  d->weights.value = mat({{1, 1}, {0, 1}});
  Sequential seq;
  seq.add(d);
  seq.add(d);
  Graph graph(true);
  Tensor* x = graph.make_tensor(1, 2, false);
  x->value = mat({{1, 2}});
  Tensor* y = seq.forward(graph, x);  // h = [1, 3], y = [1, 4]
  EXPECT_TRUE(same(y->value, mat({{1, 4}})));
  y->grad = mat({{1, 1}});
  graph.backward();
  // Second use: dW += hᵀ·g = [[1,1],[3,3]], dh = g·Wᵀ = [2, 1]; first use: dW += xᵀ·dh = [[2,1],[4,2]].
  EXPECT_TRUE(same(d->weights.grad, mat({{3, 2}, {7, 5}})));
  EXPECT_TRUE(same(d->bias.grad, mat({{3, 2}})));
}

// A container hands each activation to the layer before it, across nesting and for a layer
// used twice; outputs and parameter gradients keep the bits of running the layers one by
// one (a negative LeakyReLU slope and activations in a row stay separate operations).
TEST(Sequential, FusedActivationsGiveTheBitsOfLayerByLayer) {
  core::set_seed(9);
  auto shared = std::make_shared<DenseLayer>(4, 4);
  auto inner = std::make_shared<Sequential>();
  inner->add(std::make_shared<DenseLayer>(5, 4));
  const std::vector<std::shared_ptr<core::Layer>> leaves = {
      std::make_shared<ReLULayer>(), std::make_shared<DenseLayer>(3, 5), std::make_shared<ReLULayer>(), nullptr,
      std::make_shared<LeakyReLULayer>(0.2f), shared, std::make_shared<LeakyReLULayer>(-0.5f),
      std::make_shared<ReLULayer>(), shared, std::make_shared<LeakyReLULayer>(0.0f), std::make_shared<DenseLayer>(4, 2)};
  Sequential network;
  for (const auto& layer : leaves) network.add(layer ? layer : inner);
  const core::ParameterList params = network.parameters();

  auto run = [&](bool whole) {
    for (Tensor* p : params) p->grad_unset = true;
    Graph graph(true);
    Tensor* t = graph.make_tensor(3, 3, false);
    t->value = mat({{1.0f, -2.0f, 0.5f}, {-0.0f, 3.0f, -1.0f}, {0.25f, 0.0f, 2.0f}});
    if (whole) {
      t = network.forward(graph, t);
    } else {
      for (const auto& layer : leaves) t = (layer ? layer : inner)->forward(graph, t);
    }
    t->grad = Matrix::Constant(t->value.rows(), t->value.cols(), 0.5f);
    t->grad(1, 0) = -2.0f;
    t->grad_unset = false;
    graph.backward();
    std::vector<Matrix> values{t->value};
    for (Tensor* p : params) {
      core::settle_gradient(*p);
      values.push_back(p->grad);
    }
    return std::pair{values, graph.tape().size()};
  };
  const auto [fused, fused_ops] = run(true);
  const auto [apart, separate_ops] = run(false);
  EXPECT_EQ(fused_ops, separate_ops - 3);  // three dense layers took their activation in
  for (std::size_t i = 0; i < fused.size(); ++i) EXPECT_TRUE(same(fused[i], apart[i])) << "result " << i;
}

TEST(Sequential, RefusesEmptyReferencesAndCycles) {
  auto a = std::make_shared<Sequential>(), b = std::make_shared<Sequential>();
  EXPECT_THROW(a->add(nullptr), std::invalid_argument);
  EXPECT_THROW(a->add(a), std::invalid_argument);
  a->add(b);
  EXPECT_THROW(b->add(a), std::invalid_argument);
  auto c = std::make_shared<Sequential>();
  c->add(a);
  EXPECT_THROW(b->add(c), std::invalid_argument);
  EXPECT_EQ(b->layers().size(), 0u);
  b->add(std::make_shared<Sequential>());  // an unrelated container is fine
  a->add(b);                                // the same child twice is fine
  EXPECT_EQ(a->layers().size(), 2u);
}

TEST(Sequential, CyclesAreRefusedWhileAnyHolderOfTheContainerRemains) {
  // add walks the added nesting only for a container that some container holds; the count
  // of holders must follow every holder that goes, or a cycle would pass unseen.
  auto child = std::make_shared<Sequential>(), grandchild = std::make_shared<Sequential>();
  child->add(grandchild);
  auto first = std::make_shared<Sequential>(), second = std::make_shared<Sequential>();
  first->add(child);
  second->add(child);
  {
    auto chain = std::make_shared<Sequential>();  // goes with its last reference below, holding first
    chain->add(first);
    first.reset();
  }
  EXPECT_THROW(child->add(second), std::invalid_argument);       // child is still held by second
  EXPECT_THROW(grandchild->add(second), std::invalid_argument);  // and grandchild by child
  second.reset();                                               // child is now held by no container
  EXPECT_THROW(child->add(child), std::invalid_argument);
  auto outer = std::make_shared<Sequential>();
  outer->add(child);  // wrapping: nothing walked
  EXPECT_THROW(grandchild->add(outer), std::invalid_argument);
  EXPECT_EQ(grandchild->layers().size(), 0u);
}

TEST(Sequential, NestingDepthCountsEachSharedContainerOnce) {
  // Two references to the same container on every level: 2^60 paths, 61 levels.
  auto top = std::make_shared<Sequential>();
  top->add(std::make_shared<ReLULayer>());
  for (int level = 0; level < 60; ++level) {
    auto outer = std::make_shared<Sequential>();
    outer->add(top);
    outer->add(top);
    top = outer;
  }
  EXPECT_EQ(top->nesting_depth(), 61);
  EXPECT_EQ(Sequential().nesting_depth(), 1);
}

TEST(Sequential, WidthCheckNamesTheDenseLayer) {
  Sequential seq;
  seq.add(std::make_shared<DenseLayer>(4, 3));
  seq.add(std::make_shared<ReLULayer>());
  seq.add(std::make_shared<DenseLayer>(4, 2));
  core::WidthCheck check;
  try {
    seq.output_width(4, check);
    FAIL() << "expected a width mismatch";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "DenseLayer 2 expects 4 input features, got 3");
  }
}

// Layers built on several threads at once each take one unbroken run of draws, and no
// draw is lost: the engine ends exactly as many draws further on as were taken.
TEST(DenseLayer, ConcurrentConstructionsTakeWholeRunsOfDraws) {
  constexpr int kThreads = 4, kLayers = 40, kDraws = 16 * 16;
  core::set_seed(99);
  std::vector<std::vector<std::shared_ptr<DenseLayer>>> built(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&built, t] {
      for (int i = 0; i < kLayers; ++i) built[t].push_back(std::make_shared<DenseLayer>(16, 16));
    });
  }
  for (auto& thread : threads) thread.join();

  core::set_seed(99);
  std::vector<core::Matrix> runs;
  for (int i = 0; i < kThreads * kLayers; ++i) runs.push_back(DenseLayer(16, 16).weights.value);
  const std::uint32_t next = core::shared_rng()();
  core::set_seed(99);
  core::shared_rng().discard(static_cast<unsigned long long>(kThreads) * kLayers * kDraws);
  EXPECT_EQ(core::shared_rng()(), next);

  std::vector<bool> taken(runs.size(), false);
  for (const auto& per_thread : built) {
    for (const auto& layer : per_thread) {
      std::size_t match = 0;
      while (match < runs.size() && (taken[match] || !same(layer->weights.value, runs[match]))) ++match;
      ASSERT_LT(match, runs.size()) << "a layer's weights are no run of consecutive draws";
      taken[match] = true;
    }
  }
}

// A layer written against the three operations alone: y = x > 0 ? x : x / 2.
class HalvesNegatives : public core::Layer {
 public:
  Tensor* forward(Graph& graph, Tensor* input) override { return graph.leaky_relu(input, 0.5f); }
  core::ParameterList parameters() override { return {}; }
};

TEST(Sequential, LayerWithOnlyTheBaseOperationsChainsWithoutWidthChecks) {
  core::set_seed(3);
  auto d1 = std::make_shared<DenseLayer>(3, 4), d2 = std::make_shared<DenseLayer>(4, 2);
  Sequential custom, reference;
  custom.add(d1);
  custom.add(std::make_shared<HalvesNegatives>());
  custom.add(d2);
  reference.add(d1);
  reference.add(std::make_shared<LeakyReLULayer>(0.5f));
  reference.add(d2);
  core::WidthCheck check;
  EXPECT_EQ(custom.output_width(3, check), 2);  // the dense layer after it sets the width again
  Graph graph(false);
  Tensor* x = graph.make_tensor(2, 3, false);
  x->value = mat({{1, -2, 3}, {-1, 0.5f, -4}});
  const core::Matrix got = custom.forward(graph, x)->value;
  EXPECT_TRUE(same(got, reference.forward(graph, x)->value));

  Sequential open_ended;
  open_ended.add(d1);
  open_ended.add(std::make_shared<HalvesNegatives>());
  core::WidthCheck unknown;
  EXPECT_EQ(open_ended.output_width(3, unknown), core::kUnknownWidth);
}

TEST(Sequential, RefusesChangesWhileInUse) {
  auto inner = std::make_shared<Sequential>();
  Sequential outer;
  outer.add(inner);
  {
    SequentialUse use(outer);
    EXPECT_THROW(outer.add(std::make_shared<ReLULayer>()), std::runtime_error);
    EXPECT_THROW(inner->add(std::make_shared<ReLULayer>()), std::runtime_error);
    SequentialUse second(outer);  // uses overlap
  }
  inner->add(std::make_shared<ReLULayer>());
  EXPECT_EQ(inner->layers().size(), 1u);
}

TEST(DenseLayer, GivenValuesAreTakenAsTheyAreWithoutDrawing) {
  core::set_seed(3);
  DenseLayer layer(mat({{1, 2}, {3, 4}, {5, 6}}), mat({{7, 8}}));
  EXPECT_EQ(layer.in_features(), 3);
  EXPECT_TRUE(same(layer.get_bias(), mat({{7, 8}})));
  EXPECT_TRUE(layer.weights.grad.isZero() && layer.weights.grad.rows() == 3);
  EXPECT_THROW(DenseLayer(mat({{1, 2}}), mat({{1}, {2}})), std::invalid_argument);
  EXPECT_THROW(DenseLayer(Matrix(3000000000LL, 0), Matrix(1, 0)), std::invalid_argument);
  std::mt19937 reference(3);
  EXPECT_EQ(core::shared_rng()(), reference());
}

TEST(DenseLayer, SetWeightsAndBiasCopyInOrRefuseNamingBothShapes) {
  DenseLayer layer(mat({{1, 2}, {3, 4}, {5, 6}}), mat({{7, 8}}));
  layer.set_weights(mat({{0, 1}, {2, 3}, {4, 5}}));
  layer.set_bias(mat({{9, 9}}));
  EXPECT_TRUE(same(layer.get_weights(), mat({{0, 1}, {2, 3}, {4, 5}})));
  EXPECT_TRUE(same(layer.get_bias(), mat({{9, 9}})));
  try {
    layer.set_weights(mat({{0, 1, 2}, {3, 4, 5}}));
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "DenseLayer.set_weights expects shape (3, 2), got (2, 3)");
  }
  EXPECT_THROW(layer.set_bias(mat({{1}, {2}})), std::invalid_argument);
  EXPECT_TRUE(same(layer.get_weights(), mat({{0, 1}, {2, 3}, {4, 5}})));
  EXPECT_TRUE(same(layer.get_bias(), mat({{9, 9}})));
}
