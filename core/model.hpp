#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/graph.hpp"
#include "core/kernels/gemm.hpp"
#include "core/losses.hpp"
#include "core/optimizers.hpp"
#include "core/parallel.hpp"
#include "core/regularizer.hpp"
#include "core/tensor.hpp"
#include "core/use_gate.hpp"
#include "layers/sequential.hpp"

namespace talvex::core {

// Rows per block of predict at most: enough for efficient products, few enough for a block's
// activations to stay in cache (measured best between 256 and 4096 rows). A call of at most
// this many rows is one block on the calling thread, its products shared over the pool.
constexpr Eigen::Index kPredictBlockRows = 1024;
// Rows that the blocks of one predict call in flight at once hold together, about: with many
// threads the blocks are smaller, so that memory does not grow with the thread count.
constexpr Eigen::Index kPredictRowsInFlight = 2048;
// Rows per block at least, when there are more rows than one block holds.
constexpr Eigen::Index kPredictLeastBlockRows = 128;

// Rows per block of a predict call of `rows` rows (> kPredictBlockRows) on `threads` threads:
// every thread gets a block, and the blocks in flight hold about kPredictRowsInFlight rows.
Eigen::Index predict_block_rows(Eigen::Index rows, int threads);

// The network Python builds, trains and queries.
class Model {
 public:
  Model();
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;
  // Takes back from the optimizer a list that points into this model.
  ~Model();

  // Appends a layer; on a compiled model hands the new parameter list to the optimizer.
  void add(std::shared_ptr<Layer> layer);

  // Stores optimizer, loss and (possibly empty) regularizer and hands over the parameters.
  void compile(std::shared_ptr<Optimizer> optimizer, std::shared_ptr<Loss> loss_fn,
               std::shared_ptr<Regularizer> regularizer);

  // compile for a restored model: the optimizer keeps the state it was restored with. With
  // `resume`, an optimizer that serves no model yet takes this model's list through
  // Optimizer::resume (std::invalid_argument when its state does not fit, the model left
  // uncompiled); otherwise it is left alone and the next fit hands the list over.
  void restore_compiled(std::shared_ptr<Optimizer> optimizer, std::shared_ptr<Loss> loss_fn,
                        std::shared_ptr<Regularizer> regularizer, bool resume);

  // Whether the next fit keeps the optimizer's state: it holds exactly this model's list.
  bool keeps_optimizer_state() const { return optimizer_ && optimizer_->holds(network_->parameters(), id_); }

  // Mini-batch training of this model's network; X: n × p, y: n × q. Prints
  // "Epoch e | Loss: mean" when verbose. `stop`, when given, runs on the calling thread at
  // every stop_point of the call (between mini-batches and operations, between the product
  // pieces it runs, while it waits for workers or for standard output), never inside an
  // optimizer step; when it throws, the model keeps the weights of the last whole step and
  // zero gradients.
  void fit(const ConstMatrixRef& X, const ConstMatrixRef& y, int epochs, int batch_size, float tol,
           int n_iter_no_change, bool verbose, const StopCheck& stop = nullptr);

  // Forward pass over all rows without gradients, in row blocks spread over threads;
  // X: m × p, result: m × k. `stop`, when given, runs on the calling thread at every
  // stop_point of the call, as in fit.
  Matrix predict(const ConstMatrixRef& X, const StopCheck& stop = nullptr) const;

  // Collects params afresh from the network and hands them to the optimizer unless it
  // already holds exactly this model's list (handing over restarts Adam).
  void refresh_params();

  // The rows of X and y a mini-batch reads, in order: rows[0 … count).
  struct BatchRows {
    const std::int32_t* rows = nullptr;
    int count = 0;
  };

  // One mini-batch: the batch's rows of X and y through forward, loss, backward, penalty and
  // optimizer step; then the gradients are cleared and the graph reset. Adds the batch loss,
  // then the penalty, to `loss_sum`. The rows of `next` (the batch after it, or none) are
  // asked into the cache before the step. Needs a compiled model after refresh_params.
  void train_batch(Graph& graph, const ConstMatrixRef& X, const ConstMatrixRef& y, BatchRows batch, BatchRows next,
                   float& loss_sum);

  bool compiled() const { return optimizer_ && loss_fn_; }
  // The network's parameter list as last collected; the optimizer's list after refresh_params.
  const ParameterList& params() const { return params_; }
  const std::shared_ptr<layers::Sequential>& network() const { return network_; }
  const std::shared_ptr<Optimizer>& optimizer() const { return optimizer_; }
  const std::shared_ptr<Loss>& loss_fn() const { return loss_fn_; }
  const std::shared_ptr<Regularizer>& regularizer() const { return regularizer_; }

 private:
  // Output width of the network for `input_width` input columns (kUnknownWidth when a
  // layer cannot tell); throws std::invalid_argument naming the layer whose width does not chain.
  int check_widths(Eigen::Index input_width, WidthCheck& check) const;
  void check_target_width(Eigen::Index input_width, Eigen::Index target_width) const;
  void run_epochs(const ConstMatrixRef& X, const ConstMatrixRef& y, int epochs, int batch_size, float tol,
                  int n_iter_no_change, bool verbose);
  // Sets the gradients of params that require them to zero.
  void clear_gradients();
  // Marks those gradients as holding no contribution (they read as zero) without a pass
  // over their storage.
  void mark_gradients_cleared();

  // What a predict call of one block runs on: its graph and its packing buffers. Those of
  // calls of at most kPredictBlockRows rows are kept (as many as such calls ever ran at once)
  // and freed with the model: such a call allocates nothing but its result once one of the
  // same row count has run.
  struct PredictContext {
    Graph graph{false};
    kernels::Workspace workspace;
  };
  // One block through the network on `context`; rows: the block's input, out: its result rows.
  void predict_block(PredictContext& context, const ConstMatrixRef& rows, Eigen::Ref<Matrix> out) const;
  // predict of one block, on a context taken from (and given back to) the kept ones.
  void predict_kept(const ConstMatrixRef& X, Matrix& result) const;

  std::shared_ptr<layers::Sequential> network_;
  std::shared_ptr<Optimizer> optimizer_;
  std::shared_ptr<Loss> loss_fn_;
  std::shared_ptr<Regularizer> regularizer_;
  ParameterList params_;
  const std::uint64_t id_;  // never reused, so an optimizer can tell whose list it holds
  UseGate gate_;            // fit and predict use the model; add and compile change it
  kernels::Workspace fit_workspace_;  // the packing buffers of fit's products
  mutable std::mutex contexts_mutex_;  // guards contexts_
  mutable std::vector<std::unique_ptr<PredictContext>> contexts_;  // the kept contexts not in use
};

}  // namespace talvex::core
