#include "core/losses.hpp"

#include <cmath>
#include <stdexcept>
#include <vector>

#include "core/kernels/elementwise.hpp"

namespace talvex::core {

namespace {

void check_same_shape(const char* loss, const Matrix& prediction, const Matrix& target) {
  if (prediction.rows() != target.rows() || prediction.cols() != target.cols()) {
    throw std::invalid_argument(std::string(loss) + " expects prediction and target of the same shape, got " +
                                shape_text(prediction) + " and " + shape_text(target));
  }
}

}  // namespace

float MSELoss::compute(Tensor* prediction, Tensor* target) {
  const Matrix& p = prediction->value;  // B × K
  const Matrix& t = target->value;      // B × K
  check_same_shape("MSELoss", p, t);
  const float rows = static_cast<float>(p.rows());
  if (prediction->requires_grad) {
    resize_checked(prediction->grad, static_cast<int>(t.rows()), static_cast<int>(t.cols()), "MSELoss gradient");
    kernels::mse_gradient(p.data(), t.data(), rows, prediction->grad.data(), p.size());
    prediction->grad_unset = false;
  }
  const float sum = kernels::sum_squared_differences(p.data(), t.data(), p.size());
  return sum / rows;
}

float SoftmaxCrossEntropyLoss::compute(Tensor* prediction, Tensor* target) {
  const Matrix& p = prediction->value;  // B × K logits
  const Matrix& t = target->value;      // B × K class weights
  check_same_shape("SoftmaxCrossEntropyLoss", p, t);
  const Eigen::Index rows = p.rows(), cols = p.cols();
  if (rows > 0 && cols == 0) {
    throw std::invalid_argument("SoftmaxCrossEntropyLoss expects at least one column, got " + shape_text(p));
  }
  Matrix& g = prediction->grad;  // workspace: shifted logits, then the gradient
  resize_checked(g, static_cast<int>(rows), static_cast<int>(cols), "SoftmaxCrossEntropyLoss gradient");
  prediction->grad_unset = false;
  const bool want_grad = prediction->requires_grad;
  const float batch = static_cast<float>(rows);
  const Eigen::Index size = rows * cols;

  // The batch's exponentials, kept for the gradient, then each row's sum of them; the
  // buffer only grows.
  thread_local std::vector<float> workspace;
  const std::size_t needed = static_cast<std::size_t>(size + rows);
  if (workspace.size() < needed) workspace.resize(needed);
  float* exps = workspace.data();
  float* exp_sums = exps + size;

  // Per element the arithmetic is that of the whole-matrix formulation, and the loss terms
  // are summed in row-major order; the passes are split so that the exponentials' calls
  // follow each other without waiting on a running sum.
  const float* pd = p.data();
  float* gd = g.data();
  for (Eigen::Index i = 0; i < rows; ++i) {
    const float* pi = pd + i * cols;
    float* gi = gd + i * cols;
    float max = pi[0];
    for (Eigen::Index j = 1; j < cols; ++j) max = pi[j] > max ? pi[j] : max;
    for (Eigen::Index j = 0; j < cols; ++j) gi[j] = pi[j] - max;
  }
  kernels::exp_floats(gd, exps, size);
  for (Eigen::Index i = 0; i < rows; ++i) {
    const float* ei = exps + i * cols;
    float exp_sum = 0.0f;
    for (Eigen::Index j = 0; j < cols; ++j) exp_sum = exp_sum + ei[j];
    exp_sums[i] = exp_sum;
  }
  float sum = 0.0f;
  for (Eigen::Index i = 0; i < rows; ++i) {
    const float* gi = gd + i * cols;
    const float* ti = t.data() + i * cols;
    const float log_sum = std::log(exp_sums[i]);
    for (Eigen::Index j = 0; j < cols; ++j) {
      const float term = (gi[j] - log_sum) * ti[j];
      sum = (i == 0 && j == 0) ? term : sum + term;
    }
  }
  if (want_grad) {
    for (Eigen::Index i = 0; i < rows; ++i) {
      kernels::softmax_gradient(exps + i * cols, exp_sums[i], t.data() + i * cols, batch, gd + i * cols, cols);
    }
  }
  return -sum / batch;
}

}  // namespace talvex::core
