#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/mlp/perceptron.hpp"

// The stochastic training loop of one scikit-learn MLP fit or partial_fit, natively: epochs of
// shuffled mini-batches, each a forward pass, a backward pass and an optimizer step (SGD with
// momentum or Adam, as scikit-learn's optimizers), scikit-learn's loss curve, learning-rate
// schedules and stopping rule, validation scoring and the best weights' restore.
namespace talvex::core {

enum class Solver { sgd, adam };
enum class Schedule { constant, invscaling, adaptive };
// The validation score: accuracy (one logistic output thresholded at 0.5, or the largest of
// several), subset accuracy of a multilabel output, or R² averaged over the outputs.
enum class Score { accuracy, multilabel_accuracy, r2 };

struct TrainerOptions {
  Solver solver = Solver::adam;
  LossKind loss = LossKind::squared_error;
  double learning_rate_init = 1e-3;
  Schedule schedule = Schedule::constant;
  double power_t = 0.5;
  double momentum = 0.9;
  bool nesterov = true;
  double beta1 = 0.9, beta2 = 0.999, epsilon = 1e-8;
  double alpha = 1e-4;
  int batch_size = 200;
  bool shuffle = true;
  std::uint64_t seed = 0;
  double tol = 1e-4;
  int n_iter_no_change = 10;
  Score score = Score::r2;
  // Throws std::invalid_argument naming the first option out of its range.
  void check() const;
};

// xoshiro256**, seeded through SplitMix64: the trainer's own generator, the same sequence on
// every machine.
class ShuffleGenerator {
 public:
  explicit ShuffleGenerator(std::uint64_t seed = 0);
  std::uint64_t next();
  // Uniform in [0, bound), bound ≥ 1, by rejection (Lemire's multiply-shift).
  std::uint64_t below(std::uint64_t bound);
  // Fisher–Yates from the last place down.
  void shuffle(std::vector<std::int32_t>& order);
  std::array<std::uint64_t, 4> state{};
};

// What a fit leaves for the next one (warm start, partial_fit) and for pickling.
struct TrainerState {
  int n_iter = 0;
  std::int64_t t = 0;  // rows seen, over every run
  std::vector<double> loss_curve, validation_scores;
  double best_loss = std::numeric_limits<double>::infinity();
  double best_validation_score = -std::numeric_limits<double>::infinity();
  int no_improvement_count = 0;
  double learning_rate = 1e-3;  // the rate of the last step (Adam's with its corrections)
  std::int64_t adam_steps = 0;
  // SGD's velocities or Adam's first moments, and Adam's second moments: weights then biases,
  // each shaped as its parameter; empty until the first step.
  std::vector<Matrix> first_moments, second_moments;
  // The weights then biases at the best validation score so far; empty before one.
  std::vector<Matrix> best_parameters;
  ShuffleGenerator generator;
};

// What the trainer reports after each epoch.
struct EpochReport {
  int epoch;
  double loss;
  std::optional<double> validation_score;
  std::vector<std::string> lines;  // scikit-learn's verbose lines of the epoch, in its order
  std::string message;             // the stopping or learning-rate sentence, or ""
};

struct RunResult {
  int epochs = 0;
  bool converged = false;
};

// Validation data: rows, their targets (rows × outputs) and weights (null for none).
struct Validation {
  const RowSource* X;
  ConstMatrixRef Y;
  const float* weight;
};

class Trainer {
 public:
  explicit Trainer(const TrainerOptions& options);

  TrainerOptions options;
  TrainerState state;

  // Fresh velocities or moments and the initial learning rate, as a new scikit-learn optimizer.
  void reset_optimizer();
  // Sets the options; the generator restarts from next.seed when `reseed` (or the seed changed).
  void set_options(const TrainerOptions& next, bool reseed);

  // One fit (up to max_epochs epochs, stopping by scikit-learn's rule, the best weights back
  // when validating) or, when `incremental`, one partial_fit (one epoch, no stopping check).
  // X: rows × inputs, Y: rows × outputs, weight: rows or null. on_epoch, when set, is called
  // after each epoch's bookkeeping. Interrupted (by a stop point), the network keeps the
  // batches done and, when validating, takes the best weights back; the exception goes on.
  RunResult run(Perceptron& net, const RowSource& X, const ConstMatrixRef& Y, const float* weight,
                const std::optional<Validation>& validation, int max_epochs, bool incremental,
                const std::function<void(const EpochReport&)>& on_epoch);

  // The validation score of net on data, as scikit-learn's _score (NaN for a prediction that
  // is not finite).
  static double score(const Perceptron& net, Score kind, const Validation& data);

 private:
  void shape_moments(const Perceptron& net);
  // One mini-batch: its loss (with the penalty), after its step.
  double train_batch(Perceptron& net, const RowSource& X, const ConstMatrixRef& Y, const float* weight,
                     const std::int32_t* rows, Index count, Index first_row);
  void step(Perceptron& net);
  // The weights to go back to when no validation score improves on -inf: those at the start,
  // as scikit-learn's initialisation takes them.
  void snapshot_start(const Perceptron& net);
  // scikit-learn's _update_no_improvement_count and the best parameters' copy.
  void update_no_improvement(const Perceptron& net, const std::optional<Validation>& validation, EpochReport& report);
  // scikit-learn's optimizer trigger_stopping: true to stop.
  bool trigger_stopping(const std::string& reason, EpochReport& report);
  void restore_best(Perceptron& net) const;

  PassBuffers full_, tail_;
  Gradients grads_;
  // The parameters and their gradients in step order, listed once a run (a step allocates nothing).
  std::vector<Matrix*> params_, grads_in_order_;
  std::vector<std::int32_t> order_;
};

}  // namespace talvex::core
