#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/tensor.hpp"

// A multi-layer perceptron trained as scikit-learn's MLPClassifier and MLPRegressor train
// theirs: its weights, its forward and backward passes side by side, its losses and the
// full-batch objective. The products are the core's (product_into), so every element of
// every pass is computed the same way whatever the thread count, the instruction set and the
// other rows of the call.
namespace talvex::core {

using Index = Eigen::Index;

// Activations of the hidden layers (identity … leaky_relu) and of the output (identity,
// logistic, softmax, exp).
enum class MlpActivation { identity, logistic, tanh, relu, leaky_relu, softmax, exp };

// The slope of leaky_relu below zero (as the core's LeakyReLULayer).
constexpr float kLeakySlope = 0.01f;

// The data losses: half the mean squared error, the cross-entropies of a softmax and of
// independent logistic outputs, and the Poisson deviance's half (scikit-learn's names).
enum class LossKind { squared_error, log_loss, binary_log_loss, poisson };

std::optional<MlpActivation> activation_named(const std::string& name);
const char* activation_name(MlpActivation activation);
std::optional<LossKind> loss_named(const std::string& name);

// A CSR matrix as SciPy stores it (held by the caller): row r's values are
// data[indptr[r] … indptr[r + 1]) in columns indices[…].
struct CsrView {
  const float* data;
  const std::int32_t* indices;
  const std::int64_t* indptr;
  Index rows, cols;
};

// The rows a pass reads: a dense matrix read in place, or a CSR one whose rows are gathered
// dense a block at a time.
class RowSource {
 public:
  explicit RowSource(const ConstMatrixRef& dense) : dense_(dense.data()), rows_(dense.rows()), cols_(dense.cols()) {}
  explicit RowSource(const CsrView& csr) : csr_(csr), rows_(csr.rows), cols_(csr.cols) {}
  Index rows() const { return rows_; }
  Index cols() const { return cols_; }
  bool sparse() const { return dense_ == nullptr; }
  // Rows [begin, begin + count) (count × cols): in place when dense, else gathered into `buffer`
  // (which must have that shape).
  ConstMatrixRef block(Index begin, Index count, Matrix& buffer) const;
  // Rows order[0 … count) gathered into `buffer` (count × cols).
  void gather(const std::int32_t* order, Index count, Matrix& buffer) const;
  // Checks the CSR arrays (indptr increasing from 0 to nnz, columns in range); throws
  // std::invalid_argument naming `what` and the first fault.
  void check(const char* what, Index nnz) const;

 private:
  const float* dense_ = nullptr;
  CsrView csr_{};
  Index rows_, cols_;
};

// The network: weights[i] (fan_in × fan_out) and biases[i] (1 × fan_out) of each layer.
struct Perceptron {
  std::vector<Matrix> weights;
  std::vector<Matrix> biases;
  MlpActivation hidden = MlpActivation::relu;
  MlpActivation output = MlpActivation::identity;

  int layers() const { return static_cast<int>(weights.size()); }
  Index inputs() const { return weights.front().rows(); }
  Index outputs() const { return weights.back().cols(); }
  // (inputs, hidden widths…, outputs)
  std::vector<Index> sizes() const;
  // Throws std::invalid_argument unless there is a layer, the shapes chain, each bias has
  // its layer's width and the activations are of their kind.
  void check() const;
};

// The buffers of passes over `rows` rows: the layers' outputs and, for backward passes, their
// errors (∂loss/∂ pre-activation, each with its output's shape).
struct PassBuffers {
  Matrix input;                 // rows × inputs, for rows gathered from the source
  Matrix target;                // rows × outputs, for gathered targets
  std::vector<float> weight;    // rows, for gathered sample weights
  std::vector<Matrix> outputs;  // layer i: rows × width of layer i
  std::vector<Matrix> errors;   // layer i: rows × width of layer i
  // Shapes the buffers for `rows` rows of `net` (errors only when `backward`); storage kept
  // when the shapes are unchanged.
  void shape_for(const Perceptron& net, Index rows, bool backward, bool gathers);
};

// The gradients of every parameter, shaped as the network's.
struct Gradients {
  std::vector<Matrix> weights;
  std::vector<Matrix> biases;
  void shape_for(const Perceptron& net);
};

// outputs[i] for every layer from input (rows × inputs): act(input · W + b) layer by layer,
// the output activation last (softmax by rows). With `raw`, the last layer is left before
// its activation.
void forward(const Perceptron& net, const ConstMatrixRef& input, PassBuffers& pass, bool raw = false);

// The backward pass of a forward one over the same rows: each layer's error, then its
// gradient contributions input_iᵀ · error_i and the column sums of error_i, written (when
// `first`) or added on (the chains of the products carried on, the bias sums added). The
// output error is outputs - target, each row times its weight (weight null: 1).
void backward(const Perceptron& net, const ConstMatrixRef& input, const ConstMatrixRef& target, const float* weight,
              PassBuffers& pass, Gradients& grads, bool first);

// grads of weights = (sum + alpha · W) / scale, of biases = sum / scale.
void finish_gradients(const Perceptron& net, float alpha, float scale, Gradients& grads);

// The loss that `loss` becomes for this network's output: log_loss of a logistic output (or
// of a single output) is the binary one, as scikit-learn's backprop does.
LossKind effective_loss(LossKind loss, const Perceptron& net);

// The weighted data-loss sum of rows: Σ_i w_i Σ_j term(p_ij, t_ij) (see weighted_loss_sum).
double loss_sum(LossKind loss, const Matrix& prediction, const ConstMatrixRef& target, const float* weight);

// The mean data loss from its sum over rows of total weight `weight_sum`: scikit-learn's
// value for the loss (half the mean over outputs for squared_error, minus for the entropies).
double mean_loss(LossKind loss, double sum, double weight_sum, Index outputs);

// alpha / 2 · Σ ‖W‖² / weight_sum (biases not penalised).
double penalty(const Perceptron& net, double alpha, double weight_sum);

// The full-batch objective and its gradient as scikit-learn's _backprop gives them: the
// weighted mean loss plus the penalty, over X (rows × inputs) and Y (rows × outputs);
// weight null for none (weight sum = rows). Rows go in fixed blocks, so the result does not
// depend on the thread count.
double loss_and_gradient(const Perceptron& net, const RowSource& X, const ConstMatrixRef& Y, const float* weight,
                         float alpha, LossKind loss, Gradients& grads);

// The network's outputs (rows × outputs) for X, in row blocks shared out over the pool;
// before the output activation when `raw`.
Matrix predict(const Perceptron& net, const RowSource& X, bool raw = false);

}  // namespace talvex::core
