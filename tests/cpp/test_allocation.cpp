// Memory behaviour of training: a steady-state batch touches no heap, the arena hands
// out the same tensors (and storage) every batch, and the shared engine exists once.
//
// Every heap request of the process is counted here: the C allocation functions (which
// Eigen uses through std::malloc) are defined in this file and forward to glibc's own
// entry points, and every form of operator new goes through them. Sanitizer builds keep
// their own allocator, so there the counting tests are skipped.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <numeric>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/graph.hpp"
#include "core/losses.hpp"
#include "core/mlp/trainer.hpp"
#include "core/model.hpp"
#include "core/optimizers.hpp"
#include "core/random.hpp"
#include "core/regularizer.hpp"
#include "layers/activations.hpp"
#include "layers/dense.hpp"
#include "layers/sequential.hpp"
#include "helpers.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define TALVEX_COUNTS_ALLOCATIONS 0
#else
#define TALVEX_COUNTS_ALLOCATIONS 1
#endif

namespace {

std::atomic<bool> counting{false};
std::atomic<long> allocations{0};

inline void note_allocation() {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
}

// Heap requests made while it is alive.
class AllocationCount {
 public:
  AllocationCount() {
    allocations.store(0);
    counting.store(true);
  }
  ~AllocationCount() { counting.store(false); }
  long stop() {
    counting.store(false);
    return allocations.load();
  }
};

}  // namespace

#if TALVEX_COUNTS_ALLOCATIONS

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* ptr, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void* __libc_valloc(std::size_t size);
void* __libc_pvalloc(std::size_t size);
void __libc_free(void* ptr);

void* malloc(std::size_t size) noexcept {
  note_allocation();
  return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) noexcept {
  note_allocation();
  return __libc_calloc(count, size);
}
void* realloc(void* ptr, std::size_t size) noexcept {
  note_allocation();
  return __libc_realloc(ptr, size);
}
void* memalign(std::size_t alignment, std::size_t size) noexcept {
  note_allocation();
  return __libc_memalign(alignment, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
  note_allocation();
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size) noexcept {
  note_allocation();
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* p = __libc_memalign(alignment, size);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
void* valloc(std::size_t size) noexcept {
  note_allocation();
  return __libc_valloc(size);
}
void* pvalloc(std::size_t size) noexcept {
  note_allocation();
  return __libc_pvalloc(size);
}
void free(void* ptr) noexcept { __libc_free(ptr); }
}  // extern "C"

namespace {

void* checked(void* p) {
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* aligned(std::size_t size, std::align_val_t alignment) noexcept {
  const auto a = static_cast<std::size_t>(alignment);
  return std::aligned_alloc(a, (size + a - 1) / a * a);
}

}  // namespace

void* operator new(std::size_t size) { return checked(std::malloc(size ? size : 1)); }
void* operator new[](std::size_t size) { return checked(std::malloc(size ? size : 1)); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size ? size : 1); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size ? size : 1); }
void* operator new(std::size_t size, std::align_val_t a) { return checked(aligned(size ? size : 1, a)); }
void* operator new[](std::size_t size, std::align_val_t a) { return checked(aligned(size ? size : 1, a)); }
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return aligned(size ? size : 1, a);
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return aligned(size ? size : 1, a);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

#endif  // TALVEX_COUNTS_ALLOCATIONS

namespace talvex::core {
namespace {

#define SKIP_WITHOUT_COUNTING()                                    \
  if (!TALVEX_COUNTS_ALLOCATIONS) {                                \
    GTEST_SKIP() << "the sanitizer's allocator is not counted"; \
  }

const void* volatile sink = nullptr;

// Guards the tests below against counting nothing at all.
TEST(AllocationCount, SeesOperatorNewAndEigenStorage) {
  SKIP_WITHOUT_COUNTING();
  long count;
  {
    AllocationCount allocations;
    auto boxed = std::make_unique<int>(3);
    sink = boxed.get();
    Matrix m(100, 100);
    sink = m.data();
    count = allocations.stop();
  }
  EXPECT_EQ(count, 2);
}

// Dense layers of the given widths with a ReLU between each two, added to `model`.
void add_network(Model& model, const std::vector<int>& widths) {
  for (std::size_t i = 0; i + 1 < widths.size(); ++i) {
    if (i > 0) model.add(std::make_shared<layers::ReLULayer>());
    model.add(std::make_shared<layers::DenseLayer>(widths[i], widths[i + 1]));
  }
}

// A predict call of at most one block, after one of the same row count has run, allocates its
// result and nothing else: the weights stay packed in the layers, the graph with the model.
// The perceptron's fit loop allocates per run and per epoch (its loss curve, its report),
// never per batch: one epoch of 80 batches asks for as much as one of 40.
TEST(PerceptronTrainerAllocation, AStepAllocatesNothing) {
  SKIP_WITHOUT_COUNTING();
  std::mt19937 engine(4);
  auto random = [&](int rows, int cols) {
    Matrix m(rows, cols);
    for (Eigen::Index i = 0; i < m.size(); ++i) m.data()[i] = uniform_float(engine, -1.0f, 1.0f);
    return m;
  };
  for (Solver solver : {Solver::sgd, Solver::adam}) {
    Perceptron net;
    net.hidden = MlpActivation::tanh;
    net.output = MlpActivation::softmax;
    net.weights = {random(30, 64), random(64, 5)};
    net.biases = {random(1, 64), random(1, 5)};
    const Matrix x = random(1600, 30);
    Matrix y = Matrix::Zero(1600, 5);
    for (int r = 0; r < 1600; ++r) y(r, r % 5) = 1.0f;
    TrainerOptions options;
    options.solver = solver;
    options.loss = LossKind::log_loss;
    options.batch_size = 20;
    talvex::core::Trainer trainer(options);
    auto epoch_of = [&](int rows) {
      trainer.run(net, RowSource(x.topRows(rows)), y.topRows(rows), nullptr, std::nullopt, 1, true, nullptr);  // warm
      trainer.state.loss_curve.clear();  // its room stays: the counted epoch's entry needs none
      AllocationCount allocations;
      trainer.run(net, RowSource(x.topRows(rows)), y.topRows(rows), nullptr, std::nullopt, 1, true, nullptr);
      return allocations.stop();
    };
    const long forty = epoch_of(800), eighty = epoch_of(1600);
    EXPECT_EQ(eighty, forty) << (solver == Solver::sgd ? "sgd" : "adam");
  }
}

TEST(PredictAllocation, ASmallCallAllocatesOnlyItsResultOnceItsRowCountHasRun) {
  SKIP_WITHOUT_COUNTING();
  set_seed(3);
  Model model;
  add_network(model, {784, 256, 128, 10});
  std::mt19937 engine(2);
  Matrix x(256, 784);
  for (Eigen::Index i = 0; i < x.size(); ++i) x.data()[i] = uniform_float(engine, -1.0f, 1.0f);
  for (int rows : {1, 8, 32, 256}) {
    const Matrix first = model.predict(x.topRows(rows));  // packs the weights, fills the graph
    for (int warm = 0; warm < 20; ++warm) model.predict(x.topRows(rows));
    long count;
    Matrix again;
    {
      AllocationCount allocations;
      again = model.predict(x.topRows(rows));
      count = allocations.stop();
    }
    EXPECT_EQ(count, 1) << rows << " rows";
    EXPECT_TRUE(talvex::testing::same_bits(again, first)) << rows << " rows";
  }
}

// Where one batch's tensors live: the arena's Tensor objects, and their value and gradient storage.
struct Addresses {
  std::vector<const void*> tensors;
  std::vector<const void*> storage;

  void add_arena(const Graph& graph) {
    for (int i = 0; i < graph.arena_size(); ++i) {
      const Tensor& t = graph.slot(i);
      tensors.push_back(&t);
      storage.push_back(t.value.data());
      storage.push_back(t.grad.data());
    }
  }
};

// Runs the model's own mini-batch step over consecutive batches of fixed data.
struct Trainer {
  Trainer(const std::vector<int>& widths, std::shared_ptr<Loss> loss, std::shared_ptr<Optimizer> optimizer,
          std::shared_ptr<Regularizer> regularizer, int rows, int batch)
      : batch(batch), x(rows, widths.front()), y(rows, widths.back()), order(static_cast<std::size_t>(rows)) {
    add_network(model, widths);
    model.compile(std::move(optimizer), std::move(loss), std::move(regularizer));
    model.refresh_params();
    std::iota(order.begin(), order.end(), 0);
    std::mt19937 engine(5);
    for (Eigen::Index i = 0; i < x.size(); ++i) x.data()[i] = uniform_float(engine, -1.0f, 1.0f);
    // One-hot rows: valid targets for either loss.
    y.setZero();
    for (Eigen::Index i = 0; i < y.rows(); ++i) y(i, i % y.cols()) = 1.0f;
  }

  // Trains on batch number `index` (a short batch when the data runs out) and returns the
  // loss with the penalty; `seen`, when given, receives the arena's tensors afterwards.
  float train(int index, Addresses* seen = nullptr) {
    const Eigen::Index start = static_cast<Eigen::Index>(index) * batch;
    const int rows = static_cast<int>(std::min<Eigen::Index>(batch, x.rows() - start));
    float sum = 0.0f;
    const Eigen::Index next = start + rows;
    const int next_rows = static_cast<int>(std::min<Eigen::Index>(batch, x.rows() - next));
    model.train_batch(graph, x, y, Model::BatchRows{order.data() + start, rows},
                      Model::BatchRows{order.data() + next, next_rows}, sum);
    if (seen != nullptr) seen->add_arena(graph);
    return sum;
  }

  Model model;
  Graph graph{true};
  int batch;
  Matrix x, y;
  std::vector<std::int32_t> order;
};

enum class Setup { MseSgd, SoftmaxAdamL2 };

Trainer make_trainer(Setup setup, const std::vector<int>& widths, int rows, int batch) {
  set_seed(17);
  if (setup == Setup::MseSgd) {
    return Trainer(widths, std::make_shared<MSELoss>(), std::make_shared<SGD>(0.01f), nullptr, rows, batch);
  }
  return Trainer(widths, std::make_shared<SoftmaxCrossEntropyLoss>(), std::make_shared<Adam>(0.01f),
                 std::make_shared<L2Regularizer>(1e-3f), rows, batch);
}

using SteadyStateCase = std::tuple<Setup, std::vector<int>, int>;  // setup, widths, batch size

std::string case_name(const SteadyStateCase& c) {
  std::string name = std::get<0>(c) == Setup::MseSgd ? "MseSgd" : "SoftmaxAdamL2";
  for (int w : std::get<1>(c)) name += "_" + std::to_string(w);
  return name + "_batch" + std::to_string(std::get<2>(c));
}

class SteadyStateBatch : public ::testing::TestWithParam<SteadyStateCase> {};

TEST_P(SteadyStateBatch, AllocatesNothingAfterWarmUp) {
  SKIP_WITHOUT_COUNTING();
  const auto& [setup, widths, batch] = GetParam();
  Trainer trainer = make_trainer(setup, widths, 10 * batch, batch);
  long count;
  {
    AllocationCount allocations;  // the first batch fills the arena
    trainer.train(0);
    count = allocations.stop();
  }
  EXPECT_GT(count, 0);
  trainer.train(1);
  float sum = 0.0f;
  {
    AllocationCount allocations;
    for (int b = 2; b < 10; ++b) sum = sum + trainer.train(b);
    count = allocations.stop();
  }
  EXPECT_EQ(count, 0);
  EXPECT_TRUE(std::isfinite(sum));  // the batches really ran
}

// Products pack their operands into buffers of the thread's that only grow, so a
// steady-state batch touches no heap at any size (the last network's input layer is the
// largest); the last two networks' products are large enough to be cut into shared pieces.
INSTANTIATE_TEST_SUITE_P(
    Networks, SteadyStateBatch,
    ::testing::Values(std::make_tuple(Setup::MseSgd, std::vector<int>{8, 16, 16, 3}, 4),
                      std::make_tuple(Setup::SoftmaxAdamL2, std::vector<int>{8, 16, 16, 3}, 4),
                      std::make_tuple(Setup::MseSgd, std::vector<int>{8, 16, 16, 3}, 1),
                      std::make_tuple(Setup::SoftmaxAdamL2, std::vector<int>{64, 128, 128, 10}, 64),
                      std::make_tuple(Setup::MseSgd, std::vector<int>{256, 128, 128, 10}, 128),
                      std::make_tuple(Setup::SoftmaxAdamL2, std::vector<int>{784, 256, 10}, 128)),
    [](const auto& info) { return case_name(info.param); });

TEST(Arena, HandsOutTheSameTensorsAndStorageEveryBatch) {
  Trainer trainer = make_trainer(Setup::SoftmaxAdamL2, {8, 16, 16, 3}, 40, 4);
  trainer.train(0);
  Addresses first;
  trainer.train(1, &first);
  // Input, target and the outputs of 6 recorded ops: 3 products, 2 hidden layers' bias add and
  // ReLU (one op each), the last bias add.
  ASSERT_EQ(first.tensors.size(), 2 + 6);
  for (int b = 2; b < 10; ++b) {
    Addresses again;
    trainer.train(b, &again);
    EXPECT_EQ(again.tensors, first.tensors) << "batch " << b;
    EXPECT_EQ(again.storage, first.storage) << "batch " << b;
  }
}

TEST(Arena, ShortLastBatchReplacesStorageButKeepsTheTensors) {
  // 42 rows in batches of 4: batch 10 has 2 rows.
  Trainer trainer = make_trainer(Setup::MseSgd, {8, 16, 16, 3}, 42, 4);
  Addresses full, shorter, full_again;
  trainer.train(0);
  trainer.train(1, &full);
  long count;
  {
    AllocationCount allocations;
    trainer.train(10, &shorter);
    count = allocations.stop();
  }
  trainer.train(2, &full_again);
  EXPECT_EQ(shorter.tensors, full.tensors);
  EXPECT_EQ(full_again.tensors, full.tensors);
  EXPECT_NE(shorter.storage[0], full.storage[0]);  // the input's rows
  if (TALVEX_COUNTS_ALLOCATIONS) {
    EXPECT_GT(count, 0);
  }
}

TEST(Arena, ReshapeKeepsStorageWhenTheElementCountIsUnchanged) {
  Graph graph(true);
  Tensor* a = graph.make_tensor(4, 6, true);
  const float* value = a->value.data();
  const float* grad = a->grad.data();
  graph.reset();
  long count;
  Tensor* b;
  {
    AllocationCount allocations;
    b = graph.make_tensor(8, 3, true);
    count = allocations.stop();
  }
  EXPECT_EQ(b, a);
  EXPECT_EQ(b->value.data(), value);
  EXPECT_EQ(b->grad.data(), grad);
  EXPECT_EQ(b->value.rows(), 8);
  EXPECT_EQ(b->grad.cols(), 3);
  EXPECT_TRUE((b->grad.array() == 0.0f).all());
  if (TALVEX_COUNTS_ALLOCATIONS) {
    EXPECT_EQ(count, 0);
  }

  graph.reset();
  Tensor* c = graph.make_tensor(5, 5, true);
  EXPECT_EQ(c, a);
  EXPECT_EQ(c->value.size(), 25);
  EXPECT_EQ(c->grad.size(), 25);
}

// The engine is created on first use. The test binary may already have used it, so the
// first use is made in a freshly started copy of the binary ("threadsafe" death-test
// style re-executes it and runs only this test).
TEST(SharedRngDeathTest, FirstUseFromManyThreadsGivesOneEngine) {
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        constexpr int kThreads = 8;
        std::atomic<int> waiting{kThreads};
        std::vector<std::mt19937*> seen(kThreads, nullptr);
        std::vector<std::thread> pool;
        for (int i = 0; i < kThreads; ++i) {
          pool.emplace_back([&, i] {
            waiting.fetch_sub(1);
            while (waiting.load() > 0) {
            }
            seen[i] = &shared_rng();
          });
        }
        for (auto& t : pool) t.join();
        for (std::mt19937* engine : seen) {
          if (engine != seen[0]) std::_Exit(1);
        }
        // It is the engine set_seed reseeds.
        set_seed(42);
        std::mt19937 reference(42);
        std::_Exit((*seen[0])() == reference() ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
  GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace
}  // namespace talvex::core
