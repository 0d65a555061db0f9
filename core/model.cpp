#include "core/model.hpp"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <numeric>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/console.hpp"
#include "core/fork.hpp"
#include "core/parallel.hpp"
#include "core/product.hpp"
#include "core/random.hpp"
#include "layers/dense.hpp"

namespace talvex::core {

namespace {

std::uint64_t next_model_id() {
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

// Rows of at most this many floats are copied inline.
constexpr Eigen::Index kShortRow = 16;

// A gathered row asks for the row this many places after it: rows drawn at random from a set
// larger than the cache otherwise each wait on memory until the prefetcher has seen a few
// lines of them (mnist's batch gather took 26 µs a batch on a Zen 5 core, 19 with this).
constexpr Eigen::Index kRowsAhead = 2;
// At most this many bytes of a row ahead are asked for; past them the prefetcher follows.
constexpr std::size_t kAheadBytes = 4096;

// Asks the cache for the first bytes (up to kAheadBytes) of a row.
void prefetch_row_start(const float* row, std::size_t bytes) {
  const char* start = reinterpret_cast<const char*>(row);
  for (std::size_t at = 0; at < std::min(bytes, kAheadBytes); at += 64) __builtin_prefetch(start + at);
}

// Copies rows[0 … count) of `source` into consecutive rows of `dst` (count × cols).
void gather_rows(const ConstMatrixRef& source, const std::int32_t* rows, int count, Matrix& dst) {
  const Eigen::Index cols = source.cols(), stride = source.outerStride();
  const std::size_t bytes = static_cast<std::size_t>(cols) * sizeof(float);
  if (bytes == 0) return;
  for_row_ranges(count, cols, [&](Eigen::Index begin, Eigen::Index end) {
    if (cols <= kShortRow) {  // a call per row of a few floats would cost more than the copy
      for (Eigen::Index j = begin; j < end; ++j) {
        const float* row = source.data() + static_cast<Eigen::Index>(rows[j]) * stride;
        for (Eigen::Index c = 0; c < cols; ++c) dst.data()[j * cols + c] = row[c];
      }
      return;
    }
    for (Eigen::Index j = begin; j < end; ++j) {
      if (j + kRowsAhead < end) {
        prefetch_row_start(source.data() + static_cast<Eigen::Index>(rows[j + kRowsAhead]) * stride, bytes);
      }
      std::memcpy(dst.data() + j * cols, source.data() + static_cast<Eigen::Index>(rows[j]) * stride, bytes);
    }
  });
}

// Asks the cache for rows[0 … count) of `source` when each is at most kShortRow floats: a
// batch of short rows drawn at random otherwise waits on memory for each of them. A longer row
// brings the hardware's prefetcher along once its start is read.
void prefetch_short_rows(const ConstMatrixRef& source, const std::int32_t* rows, int count) {
  const Eigen::Index cols = source.cols(), stride = source.outerStride();
  if (cols == 0 || cols > kShortRow) return;
  for (int j = 0; j < count; ++j) {
    const float* row = source.data() + static_cast<Eigen::Index>(rows[j]) * stride;
    __builtin_prefetch(row);
    __builtin_prefetch(row + cols - 1);  // a row may end in the next line
  }
}

// Holds a use of the training gate of every dense layer in a network for its lifetime,
// so that reads which must see a layer whole refuse while the layer trains.
class TrainingUse {
 public:
  explicit TrainingUse(const layers::Sequential& network) {
    network.for_each_leaf([&](const Layer* layer) {
      if (const auto* dense = dynamic_cast<const layers::DenseLayer*>(layer)) dense_.push_back(dense);
    });
    for (const layers::DenseLayer* dense : dense_) dense->training_gate().enter();  // a tied layer once per place
  }
  TrainingUse(const TrainingUse&) = delete;
  TrainingUse& operator=(const TrainingUse&) = delete;
  ~TrainingUse() {
    for (const layers::DenseLayer* dense : dense_) dense->training_gate().leave();
  }

 private:
  std::vector<const layers::DenseLayer*> dense_;
};

}  // namespace

Model::Model() : network_(std::make_shared<layers::Sequential>()), id_(next_model_id()) {}

Model::~Model() {
  // A fit of another model that is using the optimizer right now hands over its own list.
  if (optimizer_) optimizer_->gate().try_change([&] { optimizer_->release(id_); });
}

void Model::add(std::shared_ptr<Layer> layer) {
  if (!layer) throw std::invalid_argument("Model.add expects a layer, got None");
  gate_.change("Model.add cannot change a model while fit or predict is using it", [&] {
    if (!optimizer_) {
      network_->add(std::move(layer));
      return;
    }
    optimizer_->gate().change("Model.add cannot hand parameters to an optimizer while fit is using it", [&] {
      network_->add(std::move(layer));
      params_ = network_->parameters();
      optimizer_->assign(params_, id_);
    });
  });
}

void Model::compile(std::shared_ptr<Optimizer> optimizer, std::shared_ptr<Loss> loss_fn,
                    std::shared_ptr<Regularizer> regularizer) {
  if (!optimizer || !loss_fn) throw std::invalid_argument("Optimizer and loss function must be provided.");
  gate_.change("Model.compile cannot change a model while fit or predict is using it", [&] {
    optimizer->gate().change("Model.compile cannot hand parameters to an optimizer while fit is using it", [&] {
      ParameterList params = network_->parameters();
      optimizer->assign(params, id_);  // may throw: the model is changed only after it succeeds
      if (optimizer_ && optimizer_ != optimizer) {
        optimizer_->gate().try_change([&] { optimizer_->release(id_); });
      }
      optimizer_ = std::move(optimizer);
      loss_fn_ = std::move(loss_fn);
      regularizer_ = std::move(regularizer);
      params_ = std::move(params);
    });
  });
}

void Model::restore_compiled(std::shared_ptr<Optimizer> optimizer, std::shared_ptr<Loss> loss_fn,
                             std::shared_ptr<Regularizer> regularizer, bool resume) {
  if (!optimizer || !loss_fn) throw std::invalid_argument("Optimizer and loss function must be provided.");
  gate_.change("Model restore cannot change a model while fit or predict is using it", [&] {
    assert(!optimizer_);
    ParameterList params = network_->parameters();
    if (resume) {
      optimizer->gate().change("Model restore cannot hand parameters to an optimizer while fit is using it", [&] {
        if (optimizer->owner() == 0) optimizer->resume(params, id_);
      });
    }
    optimizer_ = std::move(optimizer);
    loss_fn_ = std::move(loss_fn);
    regularizer_ = std::move(regularizer);
    params_ = std::move(params);
  });
}

int Model::check_widths(Eigen::Index input_width, WidthCheck& check) const {
  return network_->output_width(static_cast<int>(input_width), check);
}

void Model::check_target_width(Eigen::Index input_width, Eigen::Index target_width) const {
  WidthCheck check;
  const int out_width = check_widths(input_width, check);
  if (out_width == kUnknownWidth || out_width == target_width) return;
  const std::string producer = check.last_dense_layer > 0 ? "DenseLayer " + std::to_string(check.last_dense_layer)
                                                          : std::string("The network (no dense layer)");
  throw std::invalid_argument(producer + " produces " + std::to_string(out_width) + " output features, but y has " +
                              std::to_string(target_width) + " columns");
}

void Model::refresh_params() {
  params_ = network_->parameters();
  if (!optimizer_->holds(params_, id_)) optimizer_->assign(params_, id_);
}

void Model::fit(const ConstMatrixRef& X, const ConstMatrixRef& y, int epochs, int batch_size, float tol,
                int n_iter_no_change, bool verbose, const StopCheck& stop) {
  const GateUse model_use(gate_);
  if (!compiled()) throw std::runtime_error("Model must be compiled before fitting.");
  check_counts(X, "fit: X");
  check_counts(y, "fit: y");
  if (X.rows() != y.rows()) throw std::invalid_argument("Number of samples in X and y must match.");
  if (batch_size < 1) {
    throw std::invalid_argument("fit expects batch_size of at least 1, got " + std::to_string(batch_size));
  }
  const layers::SequentialUse network_use(*network_);
  const GateUse optimizer_use(optimizer_->gate(), "fit cannot use an optimizer that another fit is using");
  check_target_width(X.cols(), y.cols());
  refresh_params();
  // The first batch writes the gradients, whatever their storage holds: in a child forked
  // while another thread's fit was between a backward pass and its step, that fit's gradients.
  mark_gradients_cleared();
  const TrainingUse training(*network_);
  // The weights are about to change: what predict keeps for them would only hold memory.
  network_->for_each_leaf([](Layer* layer) { layer->drop_kept(); });
  try {
    const StopScope stops(stop);
    run_epochs(X, y, epochs, batch_size, tol, n_iter_no_change, verbose);
  } catch (...) {
    // A batch cut short may have left partial gradients; the next call must start from zero.
    clear_gradients();
    throw;
  }
  clear_gradients();  // between calls the gradients' storage holds zeros
}

void Model::clear_gradients() {
  for (Tensor* p : params_) {
    if (!p->requires_grad) continue;
    p->grad_unset = true;
    settle_gradient(*p);
  }
}

void Model::mark_gradients_cleared() {
  for (Tensor* p : params_) {
    if (p->requires_grad) p->grad_unset = true;
  }
}

void Model::train_batch(Graph& graph, const ConstMatrixRef& X, const ConstMatrixRef& y, BatchRows batch, BatchRows next,
                        float& loss_sum) {
  Tensor* input = graph.make_tensor(batch.count, static_cast<int>(X.cols()), false);
  gather_rows(X, batch.rows, batch.count, input->value);
  Tensor* target = graph.make_tensor(batch.count, static_cast<int>(y.cols()), false);
  gather_rows(y, batch.rows, batch.count, target->value);

  Tensor* prediction = network_->forward(graph, input);
  loss_sum = loss_sum + loss_fn_->compute(prediction, target);
  graph.backward(Graph::Gradients::leaves);  // only the parameters' gradients are read
  // Asked for here, the next batch's rows arrive while the step runs; asked for before this
  // batch's own rows were read, they held those up by as much as they saved (here tiny's
  // epoch takes 2-3% less on Zen 3).
  prefetch_short_rows(X, next.rows, next.count);
  prefetch_short_rows(y, next.rows, next.count);
  if (regularizer_) loss_sum = loss_sum + regularizer_->apply(params_);
  {
    // A fork or an interruption comes before or after the step, never inside: a child finds the
    // values, the moments, the step count and the change counts of one whole step.
    const NoForkSection whole_step;
    optimizer_->step();
    mark_gradients_cleared();  // the next batch's first contributions write them
  }
  graph.reset();
}

void Model::run_epochs(const ConstMatrixRef& X, const ConstMatrixRef& y, int epochs, int batch_size, float tol,
                       int n_iter_no_change, bool verbose) {
  Graph graph(true);
  // The products' packing buffers, kept from batch to batch and call to call (fits of one
  // model never run at once: they share its optimizer) and freed with the model.
  const kernels::WorkspaceScope workspace_scope(fit_workspace_);
  const Eigen::Index n = X.rows();
  // order[i] is the place of row i in the epoch's shuffled sequence; source is its
  // inverse, the row that fills each place, so batches read their rows straight from X and y.
  std::vector<std::int32_t> order(static_cast<std::size_t>(n)), source(static_cast<std::size_t>(n));
  std::iota(order.begin(), order.end(), 0);
  float best = std::numeric_limits<float>::infinity();
  int patience = 0;
  const int interval = epochs / 10 < 1 ? 1 : epochs / 10;

  for (int epoch = 0; epoch < epochs; ++epoch) {
    {
      const auto lock = lock_shared_rng();
      shuffle_indices(shared_rng(), order);
    }
    for (Eigen::Index i = 0; i < n; ++i) source[static_cast<std::size_t>(order[i])] = static_cast<std::int32_t>(i);

    float epoch_sum = 0.0f;
    int batches = 0;
    auto batch_at = [&](Eigen::Index start) {
      if (start >= n) return BatchRows{};
      return BatchRows{source.data() + start, static_cast<int>(std::min<Eigen::Index>(batch_size, n - start))};
    };
    for (Eigen::Index start = 0; start < n; start += batch_size) {
      train_batch(graph, X, y, batch_at(start), batch_at(start + batch_size), epoch_sum);
      batches = batches + 1;
      stop_point();
    }

    const float mean = epoch_sum / static_cast<float>(batches);
    if (verbose && (epoch % interval == 0 || epoch == epochs - 1)) {
      std::ostringstream line;
      line << "Epoch " << epoch << " | Loss: " << mean << '\n';
      write_stdout(line.str());
    }
    const float improvement = best - mean;
    if (improvement > tol) {
      best = mean;
      patience = 0;
    } else if (++patience >= n_iter_no_change) {
      return;
    }
    stop_point();
  }
}

Eigen::Index predict_block_rows(Eigen::Index rows, int threads) {
  const Eigen::Index share = (rows + threads - 1) / threads;  // a block for every thread
  const Eigen::Index most = std::clamp<Eigen::Index>(kPredictRowsInFlight / threads, kPredictLeastBlockRows,
                                                     kPredictBlockRows);
  return std::max<Eigen::Index>(1, std::min(share, most));
}

void Model::predict_block(PredictContext& context, const ConstMatrixRef& rows, Eigen::Ref<Matrix> out) const {
  const kernels::WorkspaceScope workspace(context.workspace);
  context.graph.reset();
  // The block's rows are read where they are: the first product packs them anyway.
  Tensor* input = context.graph.borrow(rows);
  out = context.graph.value_of(network_->forward(context.graph, input));
  context.graph.reset();  // nothing borrowed outlives the call
}

void Model::predict_kept(const ConstMatrixRef& X, Matrix& result) const {
  std::unique_ptr<PredictContext> context;
  {
    const NoForkSection section;
    const std::lock_guard<std::mutex> lock(contexts_mutex_);
    if (!contexts_.empty()) {
      context = std::move(contexts_.back());
      contexts_.pop_back();
    }
  }
  if (!context) context = std::make_unique<PredictContext>();
  struct GiveBack {
    const Model& model;
    std::unique_ptr<PredictContext>& context;
    ~GiveBack() {
      const NoForkSection section;
      const std::lock_guard<std::mutex> lock(model.contexts_mutex_);
      try {
        model.contexts_.push_back(std::move(context));
      } catch (const std::bad_alloc&) {
        // no room to keep it: it is freed instead
      }
    }
  } give_back{*this, context};
  predict_block(*context, X, result);
}

Matrix Model::predict(const ConstMatrixRef& X, const StopCheck& stop) const {
  const GateUse model_use(gate_);
  const StopScope stops(stop);
  check_counts(X, "predict: X");
  const layers::SequentialUse network_use(*network_);
  WidthCheck check;
  int out_width = check_widths(X.cols(), check);
  const Eigen::Index rows = X.rows();
  if (out_width == kUnknownWidth) {
    // Only running the network tells: take the width from the first row.
    Graph graph(false);
    Tensor* input = graph.borrow(X.topRows(rows > 0 ? 1 : 0));
    out_width = static_cast<int>(graph.value_of(network_->forward(graph, input)).cols());
  }
  Matrix result;
  resize_checked(result, static_cast<int>(rows), out_width, "predict: the result");
  // The layers' packed weights, made now (shared out over the pool) if they are not kept
  // already: every block's products then read the one copy.
  network_->for_each_leaf([](Layer* layer) { layer->keep_for_predict(); });
  stop_point();
  if (rows <= kPredictBlockRows) {
    // One block on this thread, its products shared over the pool; what it needs is kept.
    predict_kept(X, result);
    return result;
  }
  // Rows are independent, so they go through the network in blocks that stay in cache, as
  // many as give every thread one and few enough rows at once that memory does not grow with
  // the threads; one graph per thread. The blocks differ from one pass over all rows only in
  // how the products are cut, which never shows in the bits.
  const int threads = threads_for_tasks();
  const Eigen::Index block_rows = predict_block_rows(rows, threads);
  const int blocks = static_cast<int>((rows + block_rows - 1) / block_rows);
  auto run_block = [&](PredictContext& context, int b) {
    const Eigen::Index begin = b * block_rows;
    const Eigen::Index count = std::min<Eigen::Index>(block_rows, rows - begin);
    predict_block(context, X.middleRows(begin, count), result.middleRows(begin, count));
  };
  // Each thread takes the blocks of a run of its own, then helps with what is left of the
  // others' (a block at a time, so that a thread slowed down holds nobody up), with one
  // graph and one set of packing buffers for all the blocks it takes, freed at the end. A
  // worker that cannot get the memory for a block hands it back, and the other threads take
  // it and the rest of its share. Every next() is a stop_point.
  parallel_runners(blocks, [&](auto& next) {
    PredictContext context;
    for (int b = next(); b >= 0; b = next()) run_block(context, b);
  });
  return result;
}

}  // namespace talvex::core
