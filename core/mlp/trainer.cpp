/*
 * Trains a perceptron in place by mini-batch gradient descent with SGD or Adam and decides when to
 * stop. The run method sizes moments, gradients and buffers, lists pointers to the network's
 * parameters, then per epoch shuffles row numbers and sends each batch through a forward pass, a
 * backward pass and an optimizer step. After an epoch the mean loss or a validation score updates
 * the no-improvement count, which can end training or cut the rate. What must outlive a run sits
 * in the state member, so a later run goes on from it. Parameters, gradients, moments and best
 * copies share one order, weights then biases, and are matched by index.
 */
#include "core/mlp/trainer.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <stdexcept>

#include "core/fork.hpp"
#include "core/kernels/perceptron_loops.hpp"
#include "core/parallel.hpp"

namespace talvex::core {

namespace {

// Advances x by a fixed odd step and returns a scrambled copy of it. The scrambling is one-to-one,
// so successive calls on one seed give different words.
std::uint64_t split_mix(std::uint64_t& x) {
  std::uint64_t z = (x += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// k must be in 1 to 63: a k of 0 would shift right by 64, which is undefined for a 64-bit value.
// The callers here use 7 and 45.
std::uint64_t rotate_left(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

// printf into a std::string, for scikit-learn's verbose lines.
template <class... Args>
std::string format(const char* pattern, Args... args) {
  // snprintf cuts longer text to 255 characters and still ends it with a null. The arguments must
  // match the pattern's conversions, since the compiler can't check a pattern passed as a
  // parameter.
  char buffer[256];
  std::snprintf(buffer, sizeof buffer, pattern, args...);
  return buffer;
}

void require(bool ok, const std::string& message) {
  if (!ok) throw std::invalid_argument("Trainer: " + message);
}

// The parameters in scikit-learn's order: the weights, then the biases.
std::vector<Matrix*> parameters_of(Perceptron& net) {
  std::vector<Matrix*> out;
  for (Matrix& w : net.weights) out.push_back(&w);
  for (Matrix& b : net.biases) out.push_back(&b);
  return out;
}

// The size test comes first so that the loop can index both lists. An empty list therefore never
// matches a network with parameters, which is how cleared moments or absent best weights are
// recognised.
bool same_shapes(const std::vector<Matrix>& a, const std::vector<Matrix*>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].rows() != b[i]->rows() || a[i].cols() != b[i]->cols()) return false;
  }
  return true;
}

// Rows `order[0 … count)` of a row-major matrix into `out` (count × its columns).
void gather_matrix_rows(const ConstMatrixRef& from, const std::int32_t* order, Index count, Matrix& out) {
  const Index cols = from.cols();
  for (Index r = 0; r < count; ++r) {
    // The source steps by its outer stride because a reference may view a wider matrix, while
    // `out` is packed with exactly cols floats a row.
    std::memcpy(out.data() + r * cols, from.data() + static_cast<Index>(order[r]) * from.outerStride(),
                sizeof(float) * static_cast<std::size_t>(cols));
  }
}

double accuracy(const Matrix& p, const ConstMatrixRef& y, const float* weight, bool multilabel) {
  double right = 0.0, total = 0.0;
  for (Index r = 0; r < p.rows(); ++r) {
    bool correct = true;
    if (multilabel || p.cols() == 1) {
      // A row is right only if all its outputs fall on the target's side of 0.5: predictions (0.9,
      // 0.2) against targets (1, 1) count as wrong, with no half credit.
      for (Index j = 0; j < p.cols(); ++j) correct = correct && ((p(r, j) > 0.5f) == (y(r, j) > 0.5f));
    } else {
      Index predicted = 0, truth = 0;
      for (Index j = 1; j < p.cols(); ++j) {
        // The strict comparison leaves a tie with the first column: (0.4, 0.4, 0.2) predicts class
        // 0.
        if (p(r, j) > p(r, predicted)) predicted = j;
        if (y(r, j) > y(r, truth)) truth = j;
      }
      correct = predicted == truth;
    }
    const double w = weight == nullptr ? 1.0 : static_cast<double>(weight[r]);
    right += correct ? w : 0.0;
    total += w;
  }
  return right / total;
}

// R² of each output (1 - residual / total sum of squares about the weighted mean; 1 for a
// perfect fit of a constant target, 0 for an imperfect one), averaged over the outputs.
double r2(const Matrix& p, const ConstMatrixRef& y, const float* weight) {
  // Sums run in double over float data. For targets 1, 2, 3 and predictions 1, 2, 4 without
  // weights, the mean is 2, the residual 1 and the total 2, so the output scores 0.5.
  double sum = 0.0;
  for (Index j = 0; j < p.cols(); ++j) {
    double weights = 0.0, mean = 0.0;
    for (Index r = 0; r < p.rows(); ++r) {
      const double w = weight == nullptr ? 1.0 : static_cast<double>(weight[r]);
      weights += w;
      mean += w * static_cast<double>(y(r, j));
    }
    mean /= weights;
    double residual = 0.0, total = 0.0;
    for (Index r = 0; r < p.rows(); ++r) {
      const double w = weight == nullptr ? 1.0 : static_cast<double>(weight[r]);
      const double d = static_cast<double>(y(r, j)) - static_cast<double>(p(r, j));
      const double c = static_cast<double>(y(r, j)) - mean;
      residual += w * d * d;
      total += w * c * c;
    }
    if (total != 0.0) sum += residual != 0.0 ? 1.0 - residual / total : 1.0;
    else sum += residual == 0.0 ? 1.0 : 0.0;
  }
  return sum / static_cast<double>(p.cols());
}

}  // namespace

// Each test is written as what must hold, so a NaN fails its comparison and is rejected too.
void TrainerOptions::check() const {
  require(learning_rate_init > 0.0, "learning_rate_init must be above 0, got " + std::to_string(learning_rate_init));
  require(power_t >= 0.0, "power_t must be at least 0, got " + std::to_string(power_t));
  require(momentum >= 0.0 && momentum <= 1.0, "momentum must be in [0, 1], got " + std::to_string(momentum));
  // Both betas must stay below 1 because the Adam step divides by 1 - beta1^t and takes the root
  // of 1 - beta2^t; a beta1 of 1 would divide by zero.
  require(beta1 >= 0.0 && beta1 < 1.0, "beta_1 must be in [0, 1), got " + std::to_string(beta1));
  require(beta2 >= 0.0 && beta2 < 1.0, "beta_2 must be in [0, 1), got " + std::to_string(beta2));
  require(epsilon > 0.0, "epsilon must be above 0, got " + std::to_string(epsilon));
  require(alpha >= 0.0, "alpha must be at least 0, got " + std::to_string(alpha));
  require(batch_size >= 1, "batch_size must be at least 1, got " + std::to_string(batch_size));
  require(tol >= 0.0, "tol must be at least 0, got " + std::to_string(tol));
  require(n_iter_no_change >= 1, "n_iter_no_change must be at least 1, got " + std::to_string(n_iter_no_change));
}

ShuffleGenerator::ShuffleGenerator(std::uint64_t seed) {
  // The four words come from four different counter values and so differ, which keeps the state
  // from being all zeros, a state xoshiro could never leave.
  for (auto& s : state) s = split_mix(seed);
}

std::uint64_t ShuffleGenerator::next() {
  const std::uint64_t result = rotate_left(state[1] * 5, 7) * 9;
  // Taken before state[1] is changed below; the order of these updates defines the sequence, so
  // swapping them would change the shuffles a seed gives.
  const std::uint64_t t = state[1] << 17;
  state[2] ^= state[0];
  state[3] ^= state[1];
  state[1] ^= state[2];
  state[0] ^= state[3];
  state[2] ^= t;
  state[3] = rotate_left(state[3], 45);
  return result;
}

// Multiplies a 64-bit draw by bound and keeps the high half, which lies in [0, bound). Some
// results would come up once more often than others, so draws whose low half is under 2^64 mod
// bound are thrown away. For bound 3 that threshold is 1: a draw of 0 gives a low half of 0 and is
// redrawn.
std::uint64_t ShuffleGenerator::below(std::uint64_t bound) {
  assert(bound >= 1);
  unsigned __int128 m = static_cast<unsigned __int128>(next()) * bound;
  auto low = static_cast<std::uint64_t>(m);
  // The threshold is always below bound, so a low half of at least bound can't be rejected and the
  // costly remainder is skipped.
  if (low < bound) {
    const std::uint64_t threshold = (0 - bound) % bound;
    while (low < threshold) {
      m = static_cast<unsigned __int128>(next()) * bound;
      low = static_cast<std::uint64_t>(m);
    }
  }
  return static_cast<std::uint64_t>(m >> 64);
}

void ShuffleGenerator::shuffle(std::vector<std::int32_t>& order) {
  for (std::size_t i = order.size(); i > 1; --i) {
    // j may equal i - 1, leaving the entry in place; without that choice some permutations could
    // not occur. Lists of zero or one entry use no draws.
    const std::size_t j = below(i);
    std::swap(order[i - 1], order[j]);
  }
}

Trainer::Trainer(const TrainerOptions& o) : options(o) {
  options.check();
  state.learning_rate = options.learning_rate_init;
  state.generator = ShuffleGenerator(options.seed);
}

// Checks before changing anything, so a rejected set leaves the trainer as it was. The current
// learning rate and the moments are kept; a new learning_rate_init reaches state.learning_rate
// through reset_optimizer, an Adam step or the invscaling schedule.
void Trainer::set_options(const TrainerOptions& next, bool reseed) {
  next.check();
  if (reseed || next.seed != options.seed) state.generator = ShuffleGenerator(next.seed);
  options = next;
}

// Clearing the moments makes the next run build zeroed ones in shape_moments. The loss curve, the
// best scores and weights, the row count and the generator are left alone.
void Trainer::reset_optimizer() {
  state.first_moments.clear();
  state.second_moments.clear();
  state.adam_steps = 0;
  state.learning_rate = options.learning_rate_init;
}

// Moments that already fit the network are kept, which lets a warm start go on with its
// velocities; others are replaced by zeros. The const_cast only serves to reuse parameters_of, and
// nothing is written through it.
void Trainer::shape_moments(const Perceptron& net) {
  std::vector<Matrix*> params = parameters_of(const_cast<Perceptron&>(net));
  auto shape = [&](std::vector<Matrix>& moments) {
    if (same_shapes(moments, params)) return;
    moments.clear();
    for (const Matrix* p : params) moments.push_back(Matrix::Zero(p->rows(), p->cols()));
  };
  shape(state.first_moments);
  if (options.solver == Solver::adam) shape(state.second_moments);
}

// Applies the gradients that train_batch has just finished, through the pointer lists made by run,
// which must therefore describe this same network.
void Trainer::step(Perceptron& net) {
  // A fork or an interruption comes before or after a step, never inside: a child finds the
  // weights, the moments and the step count of one whole step (a section holds stop points).
  const NoForkSection whole_step;
  assert(params_.size() == net.weights.size() + net.biases.size());
  (void)net;
  const std::vector<Matrix*>& params = params_;
  const std::vector<Matrix*>& grads = grads_in_order_;
  if (options.solver == Solver::sgd) {
    const auto momentum = static_cast<float>(options.momentum), lr = static_cast<float>(state.learning_rate);
    for (std::size_t i = 0; i < params.size(); ++i) {
      float* x = params[i]->data();
      const float* g = grads[i]->data();
      float* v = state.first_moments[i].data();
      for_kept_ranges(params[i]->size(), [&](Index b, Index e) {
        kernels::momentum_step(x, g, v, momentum, lr, options.nesterov, b, e);
      });
    }
    return;
  }
  // Counted before use, so t is at least 1 and the bias corrections never divide by zero.
  state.adam_steps += 1;
  const double t = static_cast<double>(state.adam_steps);
  // Computed afresh from the initial rate, so corrections don't pile up. With the default betas
  // and a rate of 1e-3, the first step gets 1e-3 * sqrt(0.001) / 0.1, about 3.16e-4.
  state.learning_rate = options.learning_rate_init * std::sqrt(1.0 - std::pow(options.beta2, t)) /
                        (1.0 - std::pow(options.beta1, t));
  const kernels::AdamStep k{static_cast<float>(options.beta1),        static_cast<float>(options.beta2),
                            static_cast<float>(1.0 - options.beta1),  static_cast<float>(1.0 - options.beta2),
                            static_cast<float>(state.learning_rate), static_cast<float>(options.epsilon)};
  for (std::size_t i = 0; i < params.size(); ++i) {
    float* x = params[i]->data();
    const float* g = grads[i]->data();
    float* m = state.first_moments[i].data();
    float* v = state.second_moments[i].data();
    for_kept_ranges(params[i]->size(), [&](Index b, Index e) { kernels::adam_step(x, g, m, v, k, b, e); });
  }
}

double Trainer::train_batch(Perceptron& net, const RowSource& X, const ConstMatrixRef& Y, const float* weight,
                            const std::int32_t* rows, Index count, Index first_row) {
  // Two buffer sets let a shorter last batch keep its own shapes, so the full-size buffers aren't
  // resized twice an epoch. With 450 rows and batches of 200, the batches of 200 use full_ and the
  // one of 50 uses tail_.
  PassBuffers& pass = count == full_.input.rows() || full_.input.rows() == 0 ? full_ : tail_;
  pass.shape_for(net, count, true, true);
  if (rows != nullptr) {
    X.gather(rows, count, pass.input);
    gather_matrix_rows(Y, rows, count, pass.target);
    if (weight != nullptr) {
      for (Index r = 0; r < count; ++r) pass.weight[static_cast<std::size_t>(r)] = weight[rows[r]];
    }
  }
  // With null rows the batch is the consecutive range from first_row, and targets and weights are
  // read in place; otherwise all three come from the gathered copies, in the same row order.
  const ConstMatrixRef input = rows != nullptr ? ConstMatrixRef(pass.input) : X.block(first_row, count, pass.input);
  const ConstMatrixRef target = rows != nullptr ? ConstMatrixRef(pass.target) : ConstMatrixRef(Y.middleRows(first_row, count));
  const float* w = weight == nullptr ? nullptr : rows != nullptr ? pass.weight.data() : weight + first_row;

  const LossKind loss = effective_loss(options.loss, net);
  forward(net, input, pass);
  double weight_sum = static_cast<double>(count);
  if (w != nullptr) {
    weight_sum = 0.0;
    for (Index r = 0; r < count; ++r) weight_sum += static_cast<double>(w[r]);
  }
  // Taken before the step, so the loss belongs to the weights that made the predictions, not to
  // the updated ones.
  const double batch_loss = mean_loss(loss, loss_sum(loss, pass.outputs.back(), target, w), weight_sum, net.outputs()) +
                            (options.alpha > 0.0 ? penalty(net, options.alpha, weight_sum) : 0.0);
  backward(net, input, target, w, pass, grads_, true);
  finish_gradients(net, static_cast<float>(options.alpha), static_cast<float>(weight_sum), grads_);
  step(net);
  return batch_loss;
}

double Trainer::score(const Perceptron& net, Score kind, const Validation& data) {
  const Matrix p = predict(net, *data.X);
  for (Index i = 0; i < p.size(); ++i) {
    // One non-finite prediction makes the whole score NaN. Since NaN compares false,
    // update_no_improvement then leaves the best score and weights untouched.
    if (!std::isfinite(p.data()[i])) return std::numeric_limits<double>::quiet_NaN();
  }
  if (kind == Score::r2) return r2(p, data.Y, data.weight);
  return accuracy(p, data.Y, data.weight, kind == Score::multilabel_accuracy);
}

void Trainer::update_no_improvement(const Perceptron& net, const std::optional<Validation>& validation,
                                    EpochReport& report) {
  if (validation) {
    const double last = score(net, options.score, *validation);
    state.validation_scores.push_back(last);
    report.validation_score = last;
    report.lines.push_back(format("Validation score: %f", last));
    // Counting and recording are separate tests. With a best of 0.90 and tol 1e-4, a score of
    // 0.90005 still counts as no improvement, yet becomes the best and has its weights copied. The
    // first score, against -inf, resets the count.
    if (last < state.best_validation_score + options.tol) {
      state.no_improvement_count += 1;
    } else {
      state.no_improvement_count = 0;
    }
    if (last > state.best_validation_score) {
      const NoForkSection whole_copy;  // a child forked meanwhile finds the score with its weights
      state.best_validation_score = last;
      state.best_parameters.clear();
      // Same order as parameters_of, since restore_best pairs the copies with the network's
      // parameters by index.
      for (const Matrix& w : net.weights) state.best_parameters.push_back(w);
      for (const Matrix& b : net.biases) state.best_parameters.push_back(b);
    }
    return;
  }
  const double last = state.loss_curve.back();
  // The loss must fall by at least tol to reset the count, though any lower loss becomes the new
  // best. After 0.5 with tol 1e-4, 0.49995 adds to the count and the next epoch is measured
  // against 0.49995.
  if (last > state.best_loss - options.tol) {
    state.no_improvement_count += 1;
  } else {
    state.no_improvement_count = 0;
  }
  if (last < state.best_loss) state.best_loss = last;
}

// Only SGD with the adaptive schedule gets another chance, at a fifth of the rate. From 1e-3, five
// cuts lead to 3.2e-7, which is under the 1e-6 limit, so the sixth call stops.
bool Trainer::trigger_stopping(const std::string& reason, EpochReport& report) {
  if (options.solver != Solver::sgd || options.schedule != Schedule::adaptive) {
    report.message = reason + " Stopping.";
  } else if (state.learning_rate <= 1e-6) {
    report.message = reason + " Learning rate too small. Stopping.";
  } else {
    state.learning_rate /= 5.0;
    report.message = reason + format(" Setting learning rate to %f", state.learning_rate);
    report.lines.push_back(report.message);
    return false;
  }
  report.lines.push_back(report.message);
  return true;
}

// Keeps an earlier run's best weights when they fit the network and carry a real score, so a
// continued fit has to beat them. Otherwise the current weights become the fallback.
void Trainer::snapshot_start(const Perceptron& net) {
  std::vector<Matrix*> params = parameters_of(const_cast<Perceptron&>(net));
  if (same_shapes(state.best_parameters, params) && state.best_validation_score != -std::numeric_limits<double>::infinity()) {
    return;
  }
  state.best_parameters.clear();
  for (const Matrix* p : params) state.best_parameters.push_back(*p);
}

void Trainer::restore_best(Perceptron& net) const {
  std::vector<Matrix*> params = parameters_of(net);
  if (!same_shapes(state.best_parameters, params)) return;
  const NoForkSection whole_copy;  // a child forked meanwhile finds the best weights back whole, or none
  for (std::size_t i = 0; i < params.size(); ++i) *params[i] = state.best_parameters[i];
}

RunResult Trainer::run(Perceptron& net, const RowSource& X, const ConstMatrixRef& Y, const float* weight,
                       const std::optional<Validation>& validation, int max_epochs, bool incremental,
                       const std::function<void(const EpochReport&)>& on_epoch) {
  options.check();
  assert(X.rows() == Y.rows() && X.cols() == net.inputs() && Y.cols() == net.outputs());
  const Index n = X.rows();
  if (n < 1) throw std::invalid_argument("Trainer: run needs at least one row");
  const Index batch = std::min<Index>(options.batch_size, n);
  shape_moments(net);
  // Gradients are shaped before their addresses are listed, because shaping may replace the
  // matrices. The lists are rebuilt each run and hold only while neither the network nor grads_ is
  // reshaped.
  grads_.shape_for(net);
  params_ = parameters_of(net);
  grads_in_order_.clear();
  for (Matrix& g : grads_.weights) grads_in_order_.push_back(&g);
  for (Matrix& g : grads_.biases) grads_in_order_.push_back(&g);
  // Sized here because train_batch tells a full batch from a tail by comparing with these rows; a
  // size left from an earlier run would send full batches to the wrong buffers.
  full_.shape_for(net, batch, true, true);
  order_.resize(static_cast<std::size_t>(n));
  // Starts from the identity each run, while the generator carries on from its state, so
  // successive runs shuffle differently. Within a run each epoch shuffles the previous epoch's
  // order.
  std::iota(order_.begin(), order_.end(), 0);
  state.n_iter = 0;
  if (validation) snapshot_start(net);
  RunResult result;
  try {
    for (int epoch = 0; epoch < max_epochs; ++epoch) {
      if (options.shuffle) state.generator.shuffle(order_);
      double accumulated = 0.0;
      for (Index first = 0; first < n; first += batch) {
        const Index count = std::min(batch, n - first);
        const std::int32_t* rows = options.shuffle ? order_.data() + first : nullptr;
        // Weighted by row count so that a short last batch counts for its share: batches of 200,
        // 200 and 50 rows add up to a mean over 450.
        accumulated += train_batch(net, X, Y, weight, rows, count, first) * static_cast<double>(count);
        stop_point();
      }
      state.n_iter += 1;
      state.t += n;
      const double loss = accumulated / static_cast<double>(n);
      // Must precede update_no_improvement, which reads the last entry of the curve when there is
      // no validation data.
      state.loss_curve.push_back(loss);
      EpochReport report{state.n_iter, loss, std::nullopt, {format("Iteration %d, loss = %.8f", state.n_iter, loss)}, ""};
      update_no_improvement(net, validation, report);
      if (options.solver == Solver::sgd && options.schedule == Schedule::invscaling) {
        // Uses the rows seen over all runs, so the decay goes on across them: after 99 rows with
        // power_t 0.5 the rate is the initial one divided by 10.
        state.learning_rate =
            options.learning_rate_init / std::pow(static_cast<double>(state.t) + 1.0, options.power_t);
      }
      bool stop = false;
      // The comparison is strict: with n_iter_no_change at 10, the eleventh epoch in a row without
      // improvement triggers it. The count lives in the state, so it also builds up over
      // incremental runs.
      if (state.no_improvement_count > options.n_iter_no_change) {
        const std::string reason =
            validation ? format("Validation score did not improve more than tol=%f for %d consecutive epochs.",
                                options.tol, options.n_iter_no_change)
                       : format("Training loss did not improve more than tol=%f for %d consecutive epochs.",
                                options.tol, options.n_iter_no_change);
        stop = trigger_stopping(reason, report);
        // After a rate cut the lower rate gets a full new stretch of epochs before it is judged.
        if (!stop) state.no_improvement_count = 0;
      }
      result.epochs += 1;
      result.converged = stop;
      if (on_epoch) on_epoch(report);
      // An incremental run leaves only here, after the count, the schedule and the callback have
      // had their turn. Reaching max_epochs without a stop leaves converged false.
      if (stop || incremental) break;
    }
  } catch (...) {
    // Also reached when on_epoch throws. An interruption before the first score of a fresh fit
    // puts back the starting weights from snapshot_start; without validation the network keeps its
    // latest ones.
    if (validation) restore_best(net);
    throw;
  }
  if (validation) restore_best(net);
  return result;
}

}  // namespace talvex::core
