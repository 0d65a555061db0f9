/*
 * Evaluates a fully connected network over dense or CSR rows and computes its loss, gradients and
 * predictions. Both drivers cut the rows into blocks, shape a PassBuffers for each block, obtain
 * its input from RowSource::block and run forward. For gradients, loss_sum and backward follow on
 * the same buffers, because backward reads the layer outputs that forward left there. Block sums
 * gather in one Gradients, which finish_gradients scales once after the last block. The passes do
 * not validate the network or the CSR arrays, so both check methods belong before them.
 */
#include "core/mlp/perceptron.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <stdexcept>

#include "core/kernels/elementwise.hpp"
#include "core/kernels/perceptron_loops.hpp"
#include "core/parallel.hpp"
#include "core/product.hpp"

namespace talvex::core {

namespace {

struct Named {
  const char* name;
  MlpActivation activation;
};
// Both lookups below scan this table, so a new enum value needs a row here; without one its name
// is not recognised and it prints as "?".
constexpr Named kActivations[] = {{"identity", MlpActivation::identity}, {"logistic", MlpActivation::logistic},
                                  {"tanh", MlpActivation::tanh},         {"relu", MlpActivation::relu},
                                  {"leaky_relu", MlpActivation::leaky_relu}, {"softmax", MlpActivation::softmax},
                                  {"exp", MlpActivation::exp}};

// Softmax and exp are refused because backward has no step for them below the output: it handles
// ReLU, LeakyReLU, tanh and logistic, and identity needs none.
bool is_hidden(MlpActivation a) {
  return a == MlpActivation::identity || a == MlpActivation::logistic || a == MlpActivation::tanh || a == MlpActivation::relu ||
         a == MlpActivation::leaky_relu;
}
// These are the activations whose usual loss gives outputs - target as the error before the
// activation, the one form that backward computes.
bool is_output(MlpActivation a) {
  return a == MlpActivation::identity || a == MlpActivation::logistic || a == MlpActivation::softmax || a == MlpActivation::exp;
}

// Rows of the blocks of predict and (at most) of the full-batch gradient: fixed by the shape,
// so that the bias sums' grouping (and so their bits) never depends on the thread count.
constexpr Index kPredictRows = 256;
constexpr Index kGradientRows = 4096;

// The bias add as the product stores each element, with ReLU or LeakyReLU when the layer's
// activation is one of them (LeakyReLU of slope 1 is the identity: z · 1 = z).
kernels::Epilogue bias_and(const float* bias, MlpActivation activation) {
  if (activation == MlpActivation::relu) return kernels::Epilogue{bias, false, 0.0f};
  if (activation == MlpActivation::leaky_relu) return kernels::Epilogue{bias, true, kLeakySlope};
  return kernels::Epilogue{bias, true, 1.0f};
}

// The activations the bias add leaves to a pass of their own, applied to out in place.
void activate_in_place(MlpActivation activation, Matrix& out) {
  float* y = out.data();
  switch (activation) {
    case MlpActivation::tanh:
      for_ranges(out.size(), [&](Index b, Index e) { kernels::tanh_in_place(y + b, e - b); });
      break;
    case MlpActivation::logistic:
      for_ranges(out.size(), [&](Index b, Index e) { kernels::logistic_in_place(y + b, e - b); });
      break;
    case MlpActivation::exp:
      for_ranges(out.size(), [&](Index b, Index e) { kernels::exp_in_place(y + b, e - b); });
      break;
    // The element-wise cases may be split at any element, but softmax normalises over a whole row,
    // so its ranges are cut between rows and turned into element offsets by multiplying by cols.
    case MlpActivation::softmax: {
      const Index cols = out.cols();
      for_row_ranges(out.rows(), cols, [&](Index b, Index e) { kernels::softmax_rows(y + b * cols, e - b, cols); });
      break;
    }
    // Identity needs no work, and ReLU and LeakyReLU were already applied by the epilogue while
    // the product was stored; a second LeakyReLU here would scale negative values twice.
    default: break;
  }
}

}  // namespace

// The match is exact and case-sensitive; an unknown name gives nullopt, leaving the caller to
// report it.
std::optional<MlpActivation> activation_named(const std::string& name) {
  for (const Named& n : kActivations) {
    if (name == n.name) return n.activation;
  }
  return std::nullopt;
}

const char* activation_name(MlpActivation activation) {
  for (const Named& n : kActivations) {
    if (activation == n.activation) return n.name;
  }
  return "?";
}

std::optional<LossKind> loss_named(const std::string& name) {
  if (name == "squared_error") return LossKind::squared_error;
  if (name == "log_loss") return LossKind::log_loss;
  if (name == "binary_log_loss") return LossKind::binary_log_loss;
  if (name == "poisson") return LossKind::poisson;
  return std::nullopt;
}

// The dense case leaves `buffer` untouched and views the source's memory, so that memory must
// outlive the result. The CSR case fills `buffer`, so its next use overwrites the block returned
// before.
ConstMatrixRef RowSource::block(Index begin, Index count, Matrix& buffer) const {
  if (dense_ != nullptr) return Eigen::Map<const Matrix>(dense_ + begin * cols_, count, cols_);
  assert(buffer.rows() == count && buffer.cols() == cols_);
  // CSR lists only stored entries, and a reused buffer still holds the previous block, so every
  // other cell must be cleared first.
  buffer.setZero();
  for (Index r = 0; r < count; ++r) {
    float* out = buffer.data() + r * cols_;
    // Values are assigned rather than added: a column listed twice in one row keeps the later
    // value.
    for (std::int64_t p = csr_.indptr[begin + r]; p < csr_.indptr[begin + r + 1]; ++p) out[csr_.indices[p]] = csr_.data[p];
  }
  return buffer;
}

// Rows may come in any sequence and may repeat. The entries of `order` are used as they are, so
// each must lie in 0 … rows - 1.
void RowSource::gather(const std::int32_t* order, Index count, Matrix& buffer) const {
  assert(buffer.rows() == count && buffer.cols() == cols_);
  if (dense_ != nullptr) {
    for (Index r = 0; r < count; ++r) {
      std::memcpy(buffer.data() + r * cols_, dense_ + order[r] * cols_, sizeof(float) * static_cast<std::size_t>(cols_));
    }
    return;
  }
  buffer.setZero();
  for (Index r = 0; r < count; ++r) {
    float* out = buffer.data() + r * cols_;
    const Index row = order[r];
    for (std::int64_t p = csr_.indptr[row]; p < csr_.indptr[row + 1]; ++p) out[csr_.indices[p]] = csr_.data[p];
  }
}

// The order of the tests matters: once the ends are 0 and nnz and no step decreases, every row's
// range lies within the nnz entries. For example, indptr 0, 3, 2, 4 has the right ends for nnz = 4
// but is refused at row 1, where 2 < 3.
void RowSource::check(const char* what, Index nnz) const {
  if (dense_ != nullptr) return;
  const std::string name(what);
  if (csr_.indptr[0] != 0 || csr_.indptr[rows_] != nnz) {
    throw std::invalid_argument(name + ": indptr must run from 0 to nnz = " + std::to_string(nnz) + ", got " +
                                std::to_string(csr_.indptr[0]) + " to " + std::to_string(csr_.indptr[rows_]));
  }
  for (Index r = 0; r < rows_; ++r) {
    if (csr_.indptr[r + 1] < csr_.indptr[r]) {
      throw std::invalid_argument(name + ": indptr decreases at row " + std::to_string(r));
    }
  }
  for (Index p = 0; p < nnz; ++p) {
    if (csr_.indices[p] < 0 || csr_.indices[p] >= cols_) {
      throw std::invalid_argument(name + ": column index " + std::to_string(csr_.indices[p]) + " at position " +
                                  std::to_string(p) + " is outside 0 … " + std::to_string(cols_ - 1));
    }
  }
}

// Weights of 4 × 8 and 8 × 3 give 4, 8, 3. There must be at least one layer, since inputs() reads
// the first matrix.
std::vector<Index> Perceptron::sizes() const {
  std::vector<Index> out{inputs()};
  for (const Matrix& w : weights) out.push_back(w.cols());
  return out;
}

// The counts are compared before the loop because it indexes biases by the layer number, and an
// empty network is refused first because inputs() and outputs() read the first and last matrices.
void Perceptron::check() const {
  if (weights.empty()) throw std::invalid_argument("Network needs at least one layer, got none");
  if (weights.size() != biases.size()) {
    throw std::invalid_argument("Network needs one intercept vector per coefficient matrix, got " +
                                std::to_string(weights.size()) + " and " + std::to_string(biases.size()));
  }
  for (std::size_t i = 0; i < weights.size(); ++i) {
    // Each layer reads the outputs of the one before: after a 4 × 8 matrix the next must have 8
    // rows.
    if (i > 0 && weights[i].rows() != weights[i - 1].cols()) {
      throw std::invalid_argument("Network: coefs[" + std::to_string(i) + "] is " + shape_text(weights[i]) +
                                  ", but coefs[" + std::to_string(i - 1) + "] gives " +
                                  std::to_string(weights[i - 1].cols()) + " inputs");
    }
    if (biases[i].cols() != weights[i].cols() || biases[i].rows() != 1) {
      throw std::invalid_argument("Network: intercepts[" + std::to_string(i) + "] has " +
                                  std::to_string(biases[i].size()) + " values, but coefs[" + std::to_string(i) +
                                  "] has " + std::to_string(weights[i].cols()) + " columns");
    }
    if (weights[i].rows() < 1 || weights[i].cols() < 1) {
      throw std::invalid_argument("Network: coefs[" + std::to_string(i) + "] is " + shape_text(weights[i]) +
                                  "; every layer needs at least one input and one output");
    }
  }
  if (!is_hidden(hidden)) {
    throw std::invalid_argument(std::string("Network: hidden activation must be identity, logistic, tanh, relu or "
                                            "leaky_relu, got ") + activation_name(hidden));
  }
  if (!is_output(output)) {
    throw std::invalid_argument(std::string("Network: output activation must be identity, logistic, softmax or exp, "
                                            "got ") + activation_name(output));
  }
}

// Called again for every block, since the last one may be shorter and the passes take their row
// counts from these matrices. A forward-only call drops the error buffers. Input is shaped only
// when rows are gathered, target and weight only when the pass also runs backward.
void PassBuffers::shape_for(const Perceptron& net, Index rows, bool backward, bool gathers) {
  const int layers = net.layers();
  outputs.resize(static_cast<std::size_t>(layers));
  errors.resize(backward ? static_cast<std::size_t>(layers) : 0);
  for (int i = 0; i < layers; ++i) {
    const Index width = net.weights[static_cast<std::size_t>(i)].cols();
    resize_checked(outputs[static_cast<std::size_t>(i)], static_cast<int>(rows), static_cast<int>(width),
                   "a pass: a layer's outputs");
    if (backward) {
      resize_checked(errors[static_cast<std::size_t>(i)], static_cast<int>(rows), static_cast<int>(width),
                     "a pass: a layer's errors");
    }
  }
  if (gathers) {
    resize_checked(input, static_cast<int>(rows), static_cast<int>(net.inputs()), "a pass: its inputs");
    if (backward) {
      resize_checked(target, static_cast<int>(rows), static_cast<int>(net.outputs()), "a pass: its targets");
      weight.resize(static_cast<std::size_t>(rows));
    }
  }
}

// Sets shapes only and does not clear values; the first backward call must therefore be made with
// `first` true, so that it writes instead of adding.
void Gradients::shape_for(const Perceptron& net) {
  weights.resize(net.weights.size());
  biases.resize(net.biases.size());
  for (std::size_t i = 0; i < net.weights.size(); ++i) {
    weights[i].resize(net.weights[i].rows(), net.weights[i].cols());
    biases[i].resize(1, net.biases[i].cols());
  }
}

// `pass` must already be shaped for this network and the input's row count. Every layer's output
// stays in it, as the next layer's input and for backward.
void forward(const Perceptron& net, const ConstMatrixRef& input, PassBuffers& pass, bool raw) {
  const int layers = net.layers();
  for (int i = 0; i < layers; ++i) {
    const auto layer = static_cast<std::size_t>(i);
    const bool last = i + 1 == layers;
    const MlpActivation activation = last ? net.output : net.hidden;
    Matrix& out = pass.outputs[layer];
    // The epilogue and activate_in_place both receive this value and split the work: ReLU is
    // finished by the epilogue, while tanh gets only its bias there and its curve afterwards.
    // Identity for a raw last layer makes both leave the bare input · W + b.
    const MlpActivation fused = last && raw ? MlpActivation::identity : activation;
    const kernels::Epilogue finish = bias_and(net.biases[layer].data(), fused);
    if (i == 0) {
      product_into(input, false, net.weights[layer], false, out, false, finish);
    } else {
      product_into(pass.outputs[layer - 1], false, net.weights[layer], false, out, false, finish);
    }
    activate_in_place(fused, out);
    if (i % kOperationsPerStopPoint == kOperationsPerStopPoint - 1) stop_point();
  }
}

void backward(const Perceptron& net, const ConstMatrixRef& input, const ConstMatrixRef& target, const float* weight,
              PassBuffers& pass, Gradients& grads, bool first) {
  const int layers = net.layers();
  const Index rows = input.rows();
  {
    const Matrix& p = pass.outputs.back();
    Matrix& d = pass.errors.back();
    // No derivative of the output activation appears: it cancels against that of the loss for
    // identity with squared error, logistic or softmax with cross-entropy, and exp with Poisson.
    kernels::output_error(p.data(), target.data(), weight, d.data(), rows, p.cols());
  }
  // Runs from the last layer down, because a layer's error is made from the error of the layer
  // above. The weights are only read, so they must still be those forward used.
  for (int i = layers - 1; i >= 0; --i) {
    const auto layer = static_cast<std::size_t>(i);
    Matrix& error = pass.errors[layer];
    if (i == 0) {
      product_into(input, true, error, false, grads.weights[layer], !first);
    } else {
      product_into(pass.outputs[layer - 1], true, error, false, grads.weights[layer], !first);
    }
    // A bias acts like a weight on a constant input of 1, so its gradient is the plain column sum
    // of the error.
    kernels::add_column_sums(error.data(), rows, error.cols(), error.cols(), grads.biases[layer].data(), !first);
    if (i == 0) break;
    // The error of the layer below: error · Wᵀ through that layer's activation.
    Matrix& below = pass.errors[layer - 1];
    const Matrix& below_out = pass.outputs[layer - 1];
    if (net.hidden == MlpActivation::relu || net.hidden == MlpActivation::leaky_relu) {
      kernels::Epilogue through;
      through.masks = true;
      through.leaky = net.hidden == MlpActivation::leaky_relu;
      through.alpha = kLeakySlope;
      // Byte distance from an element of `below` to the same element of `below_out`, which has the
      // same shape. It can be negative: buffers at addresses 4096 and 1024 give -3072.
      through.mask_offset =
          reinterpret_cast<std::intptr_t>(below_out.data()) - reinterpret_cast<std::intptr_t>(below.data());
      product_into(error, false, net.weights[layer], true, below, false, through);
    } else {
      product_into(error, false, net.weights[layer], true, below, false);
      // These are the layer's outputs after activation, which is enough: with output a, the
      // derivative of tanh is 1 - a² and that of logistic a · (1 - a). Identity takes neither
      // branch, as its derivative is 1.
      const float* z = below_out.data();
      float* d = below.data();
      if (net.hidden == MlpActivation::tanh) {
        for_ranges(below.size(), [&](Index b, Index e) { kernels::tanh_backward(z + b, d + b, e - b); });
      } else if (net.hidden == MlpActivation::logistic) {
        for_ranges(below.size(), [&](Index b, Index e) { kernels::logistic_backward(z + b, d + b, e - b); });
      }
    }
    if (i % kOperationsPerStopPoint == 0) stop_point();
  }
}

// Call once, after the last block, since a second call would add the penalty and divide again.
// With sum 6, alpha 0.5, weight 4 and scale 2 the result is (6 + 2) / 2 = 4. Scale must not be
// zero.
void finish_gradients(const Perceptron& net, float alpha, float scale, Gradients& grads) {
  for (std::size_t i = 0; i < net.weights.size(); ++i) {
    float* g = grads.weights[i].data();
    const float* w = net.weights[i].data();
    for_ranges(grads.weights[i].size(),
               [&](Index b, Index e) { kernels::finish_weight_gradient(g + b, w + b, alpha, scale, e - b); });
    kernels::divide_in_place(grads.biases[i].data(), scale, grads.biases[i].size());
  }
}

// With a single output, plain cross-entropy would count only target · log(p) and ignore rows whose
// target is 0; the binary form also counts (1 - target) · log(1 - p).
LossKind effective_loss(LossKind loss, const Perceptron& net) {
  if (loss == LossKind::log_loss && (net.output == MlpActivation::logistic || net.outputs() == 1)) {
    return LossKind::binary_log_loss;
  }
  return loss;
}

double loss_sum(LossKind loss, const Matrix& prediction, const ConstMatrixRef& target, const float* weight) {
  kernels::LossTerm term = kernels::LossTerm::squared;
  switch (loss) {
    case LossKind::squared_error: term = kernels::LossTerm::squared; break;
    case LossKind::log_loss: term = kernels::LossTerm::cross_entropy; break;
    case LossKind::binary_log_loss: term = kernels::LossTerm::binary_cross_entropy; break;
    case LossKind::poisson: term = kernels::LossTerm::poisson; break;
  }
  return kernels::weighted_loss_sum(term, prediction.data(), target.data(), weight, prediction.rows(),
                                    prediction.cols());
}

// Squared error with sum 12, total weight 3 and 2 outputs gives 0.5 · 4 / 2 = 1. The entropies are
// sums of log-probabilities, which are at most 0, so the minus makes the loss positive.
double mean_loss(LossKind loss, double sum, double weight_sum, Index outputs) {
  switch (loss) {
    case LossKind::squared_error: return 0.5 * (sum / weight_sum) / static_cast<double>(outputs);
    case LossKind::log_loss:
    case LossKind::binary_log_loss: return -(sum / weight_sum);
    case LossKind::poisson: break;
  }
  return sum / weight_sum;
}

// Divided by the same total weight as the data loss, so its derivative, alpha · W / weight_sum, is
// the term finish_gradients adds.
double penalty(const Perceptron& net, double alpha, double weight_sum) {
  double squares = 0.0;
  for (const Matrix& w : net.weights) squares += kernels::sum_of_squares(w.data(), w.size());
  return (0.5 * alpha) * squares / weight_sum;
}

double loss_and_gradient(const Perceptron& net, const RowSource& X, const ConstMatrixRef& Y, const float* weight,
                         float alpha, LossKind loss, Gradients& grads) {
  assert(X.cols() == net.inputs() && Y.cols() == net.outputs() && X.rows() == Y.rows());
  const LossKind used = effective_loss(loss, net);
  const Index rows = X.rows();
  grads.shape_for(net);
  PassBuffers pass;
  double sum = 0.0;
  // Blocks of about 16 MiB of input at most (a gathered CSR block is dense), by the shape alone.
  const Index block_rows = std::clamp<Index>((Index{1} << 22) / std::max<Index>(X.cols(), 1), 256, kGradientRows);
  for (Index begin = 0; begin < rows; begin += block_rows) {
    const Index count = std::min(block_rows, rows - begin);
    pass.shape_for(net, count, true, X.sparse());
    const ConstMatrixRef input = X.block(begin, count, pass.input);
    const ConstMatrixRef target = Y.middleRows(begin, count);
    const float* w = weight == nullptr ? nullptr : weight + begin;
    forward(net, input, pass);
    sum += loss_sum(used, pass.outputs.back(), target, w);
    // Only the block at row 0 overwrites the gradients; later blocks add to them.
    backward(net, input, target, w, pass, grads, begin == 0);
  }
  // Total weight of the rows, which is their count when unweighted. It divides the loss, the
  // penalty and the gradients alike, so it must not be zero.
  double weight_sum = static_cast<double>(rows);
  if (weight != nullptr) {
    weight_sum = 0.0;
    for (Index i = 0; i < rows; ++i) weight_sum += static_cast<double>(weight[i]);
  }
  finish_gradients(net, alpha, static_cast<float>(weight_sum), grads);
  return mean_loss(used, sum, weight_sum, net.outputs()) + penalty(net, alpha, weight_sum);
}

Matrix predict(const Perceptron& net, const RowSource& X, bool raw) {
  assert(X.cols() == net.inputs());
  const Index rows = X.rows();
  Matrix result;
  // Shaped before the runners start, so that they only fill in rows and never resize the shared
  // matrix.
  resize_checked(result, static_cast<int>(rows), static_cast<int>(net.outputs()), "predict: the result");
  // Gathered CSR blocks stay within about 4 MiB a thread however wide the rows.
  const Index block_rows =
      X.sparse() ? std::clamp<Index>((Index{1} << 20) / std::max<Index>(X.cols(), 1), 8, kPredictRows) : kPredictRows;
  // Rounds up: 600 rows in blocks of 256 make 3 blocks, the last of 88 rows, and zero rows make
  // none.
  const int blocks = static_cast<int>((rows + block_rows - 1) / block_rows);
  parallel_runners(blocks, [&](auto& next) {
    // Each runner has its own buffers and reuses them for all the blocks it takes; a negative
    // number from next() ends its loop.
    PassBuffers pass;
    for (int b = next(); b >= 0; b = next()) {
      const Index begin = static_cast<Index>(b) * block_rows;
      const Index count = std::min(block_rows, rows - begin);
      pass.shape_for(net, count, false, X.sparse());
      forward(net, X.block(begin, count, pass.input), pass, raw);
      // Blocks cover separate rows of the result, so the runners write without a lock, and the
      // order in which blocks finish does not matter.
      result.middleRows(begin, count) = pass.outputs.back();
    }
  });
  return result;
}

}  // namespace talvex::core
