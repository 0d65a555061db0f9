// The wall time of one training batch of the core's Model (Dense layers with ReLU between
// them, softmax cross-entropy, Adam), batch after batch as a fit runs them, on the threads
// in force (OMP_NUM_THREADS, the CPUs). Built with -DKESTRIX_BUILD_BENCHMARKS=ON:
//   taskset -c 4-11 build/cpp/train_batch [batch] [width ...]     (default: 200 100 256 128 10, mid)
//   OMP_NUM_THREADS=1 taskset -c 4 build/cpp/train_batch
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

#include "core/graph.hpp"
#include "core/losses.hpp"
#include "core/model.hpp"
#include "core/optimizers.hpp"
#include "core/parallel.hpp"
#include "layers/activations.hpp"
#include "layers/dense.hpp"

using namespace talvex::core;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  const int batch = argc > 1 ? std::atoi(argv[1]) : 200;
  std::vector<int> widths;
  for (int i = 2; i < argc; ++i) widths.push_back(std::atoi(argv[i]));
  if (widths.size() < 2) widths = {100, 256, 128, 10};
  const int batches_of_data = 100, rows = batch * batches_of_data;

  Model model;
  for (std::size_t i = 0; i + 1 < widths.size(); ++i) {
    if (i > 0) model.add(std::make_shared<talvex::layers::ReLULayer>());
    model.add(std::make_shared<talvex::layers::DenseLayer>(widths[i], widths[i + 1]));
  }
  model.compile(std::make_shared<Adam>(0.001f), std::make_shared<SoftmaxCrossEntropyLoss>(), nullptr);
  model.refresh_params();
  Matrix x(rows, widths.front()), y = Matrix::Zero(rows, widths.back());
  std::mt19937 engine(1);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  for (Eigen::Index i = 0; i < x.size(); ++i) x.data()[i] = uniform(engine);
  for (int r = 0; r < rows; ++r) y(r, r % widths.back()) = 1.0f;
  std::vector<std::int32_t> order(static_cast<std::size_t>(rows));
  std::iota(order.begin(), order.end(), 0);

  Graph graph{true};
  const CallThreads call;  // one call, as a fit is: the workers stay awake between batches
  float loss_sum = 0.0f;
  auto train = [&](int b) {
    const int start = (b % batches_of_data) * batch, next = ((b + 1) % batches_of_data) * batch;
    model.train_batch(graph, x, y, Model::BatchRows{order.data() + start, batch},
                      Model::BatchRows{order.data() + next, batch}, loss_sum);
  };
  for (int b = 0; b < 200; ++b) train(b);
  constexpr int kRounds = 5, kBatches = 2000;
  double best = 1e30;
  for (int round = 0; round < kRounds; ++round) {
    const auto start = Clock::now();
    for (int b = 0; b < kBatches; ++b) train(b);
    best = std::min(best, std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kBatches);
  }
  std::printf("batch %d, %d threads: %.1f us a batch (best of %d rounds of %d)\n", batch, available_threads(), best,
              kRounds, kBatches);
}
