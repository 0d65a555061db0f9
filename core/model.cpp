#include "core/model.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <iostream>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/graph.hpp"
#include "core/parallel.hpp"
#include "core/random.hpp"

namespace talvex::core {

Model::Model() : network_(std::make_shared<layers::Sequential>()) {}

void Model::add(std::shared_ptr<Layer> layer) {
  network_->add(std::move(layer));
  if (optimizer_) {
    params_ = network_->parameters();
    optimizer_->set_parameters(params_);
  }
}

void Model::compile(std::shared_ptr<Optimizer> optimizer, std::shared_ptr<Loss> loss_fn,
                    std::shared_ptr<Regularizer> regularizer) {
  if (!optimizer || !loss_fn) throw std::invalid_argument("Optimizer and loss function must be provided.");
  ParameterList params = network_->parameters();
  optimizer->set_parameters(params);  // may throw: the model is changed only after it succeeds
  optimizer_ = std::move(optimizer);
  loss_fn_ = std::move(loss_fn);
  regularizer_ = std::move(regularizer);
  params_ = std::move(params);
}

int Model::check_widths(Eigen::Index input_width, WidthCheck& check) const {
  return network_->output_width(static_cast<int>(input_width), check);
}

void Model::fit(const ConstMatrixRef& X, const ConstMatrixRef& y, const FitOptions& options) {
  if (!compiled()) throw std::runtime_error("Model must be compiled before fitting.");
  if (X.rows() != y.rows()) throw std::invalid_argument("Number of samples in X and y must match.");
  if (options.batch_size < 1) {
    throw std::invalid_argument("fit expects batch_size of at least 1, got " + std::to_string(options.batch_size));
  }
  WidthCheck check;
  const int out_width = check_widths(X.cols(), check);
  if (out_width != y.cols()) {
    const std::string producer = check.last_dense_layer > 0
                                     ? "DenseLayer " + std::to_string(check.last_dense_layer)
                                     : std::string("The network (no dense layer)");
    throw std::invalid_argument(producer + " produces " + std::to_string(out_width) +
                                " output features, but y has " + std::to_string(y.cols()) + " columns");
  }
  try {
    run_epochs(X, y, options);
  } catch (...) {
    // A batch cut short may have left partial gradients; the next call must start from zero.
    clear_gradients(optimizer_->parameter_list());
    clear_gradients(params_);
    throw;
  }
}

void Model::clear_gradients(const ParameterList& list) {
  for (Tensor* p : list) {
    if (!p->requires_grad) continue;
    float* g = p->grad.data();
    for_ranges(p->grad.size(), [g](Eigen::Index begin, Eigen::Index end) { std::fill(g + begin, g + end, 0.0f); });
  }
}

void Model::run_epochs(const ConstMatrixRef& X, const ConstMatrixRef& y, const FitOptions& options) {
  Graph graph(true);
  const Eigen::Index n = X.rows(), p = X.cols(), q = y.cols();
  std::vector<std::int32_t> order(static_cast<std::size_t>(n));
  std::iota(order.begin(), order.end(), 0);
  float best = std::numeric_limits<float>::infinity();
  int patience = 0;
  const int interval = options.epochs / 10 < 1 ? 1 : options.epochs / 10;

  Matrix xs, ys;  // the shuffled copies; their storage serves every epoch
  for (int epoch = 0; epoch < options.epochs; ++epoch) {
    shuffle_indices(shared_rng(), order);
    // Row i of the data goes to row order[i] of the shuffled copies.
    xs.resize(n, p);
    ys.resize(n, q);
    for (Eigen::Index i = 0; i < n; ++i) {
      xs.row(order[i]) = X.row(i);
      ys.row(order[i]) = y.row(i);
    }

    float epoch_sum = 0.0f;
    int batches = 0;
    for (Eigen::Index start = 0; start < n; start += options.batch_size) {
      const Eigen::Index rows = std::min<Eigen::Index>(options.batch_size, n - start);
      Tensor* input = graph.make_tensor(static_cast<int>(rows), static_cast<int>(p), false);
      input->value = xs.middleRows(start, rows);
      Tensor* target = graph.make_tensor(static_cast<int>(rows), static_cast<int>(q), false);
      target->value = ys.middleRows(start, rows);

      Tensor* prediction = network_->forward(graph, input);
      epoch_sum = epoch_sum + loss_fn_->compute(prediction, target);
      batches = batches + 1;
      graph.backward();
      if (regularizer_) epoch_sum = epoch_sum + regularizer_->apply(params_);
      optimizer_->step();
      clear_gradients(optimizer_->parameter_list());
      graph.reset();
    }

    const float mean = epoch_sum / static_cast<float>(batches);
    if (options.verbose && (epoch % interval == 0 || epoch == options.epochs - 1)) {
      std::cout << "Epoch " << epoch << " | Loss: " << mean << std::endl;
    }
    const float improvement = best - mean;
    if (improvement > options.tol) {
      best = mean;
      patience = 0;
    } else if (++patience >= options.n_iter_no_change) {
      return;
    }
  }
}

Matrix Model::predict(const ConstMatrixRef& X) const {
  WidthCheck check;
  const int out_width = check_widths(X.cols(), check);
  const Eigen::Index rows = X.rows();
  Matrix result;
  resize_checked(result, static_cast<int>(rows), out_width, "predict result");
  // Rows are independent, so they go through the network in blocks that stay in cache,
  // one graph per thread; the blocks differ from one pass over all rows only in the
  // summation order the products may choose.
  const Eigen::Index blocks = (rows + kPredictBlockRows - 1) / kPredictBlockRows;
  const int tasks = static_cast<int>(std::min<Eigen::Index>(blocks, 2 * available_threads()));
  auto run_blocks = [&](Eigen::Index first, Eigen::Index last) {
    Graph graph(false);
    for (Eigen::Index b = first; b < last; ++b) {
      const Eigen::Index begin = b * kPredictBlockRows;
      const Eigen::Index count = std::min<Eigen::Index>(kPredictBlockRows, rows - begin);
      graph.reset();
      Tensor* input = graph.make_tensor(static_cast<int>(count), static_cast<int>(X.cols()), false);
      input->value = X.middleRows(begin, count);
      result.middleRows(begin, count) = network_->forward(graph, input)->value;
    }
  };
  if (tasks <= 1) {
    run_blocks(0, blocks);
  } else {
    auto task = [&](int t) { run_blocks(blocks * t / tasks, blocks * (t + 1) / tasks); };
    parallel_tasks(tasks, task);
  }
  return result;
}

}  // namespace talvex::core
