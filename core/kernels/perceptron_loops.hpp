#pragma once

#include <cstddef>

// Element-wise loops of the perceptron (core/mlp): its activations and their gradients, its
// output errors and losses, and its optimizers' steps, over contiguous row-major floats.
// Each element is computed by the same operations in the same order on every CPU, with
// exp, tanh, the logistic function and ln from core/kernels/sigmoids.hpp.
namespace talvex::core::kernels {

using Size = std::ptrdiff_t;

// y[i] = tanh y[i], 1 / (1 + e^-y[i]) or e^y[i] in place.
void tanh_in_place(float* y, Size n);
void logistic_in_place(float* y, Size n);
void exp_in_place(float* y, Size n);

// Each row of y (rows × cols) becomes its softmax in place: e = exp(y - max of the row),
// then e / (e's sum, taken in order).
void softmax_rows(float* y, Size rows, Size cols);

// The error past a tanh, d[i] = d[i] · (1 - z[i] · z[i]), and past a logistic function,
// d[i] = (d[i] · z[i]) · (1 - z[i]), from the activation's outputs z.
void tanh_backward(const float* z, float* d, Size n);
void logistic_backward(const float* z, float* d, Size n);

// The output layer's error d = p - t, row i times weight[i] when weights are given (else
// null); p, t, d: rows × cols.
void output_error(const float* p, const float* t, const float* weight, float* d, Size rows, Size cols);

// The weighted sum over rows of each row's loss term summed over its columns, in double, the
// rows in order: Σ_i w_i Σ_j term(p_ij, t_ij), w_i = 1 without weights. Terms: squared,
// (t - p)²; cross_entropy, t · ln clip(p); binary_cross_entropy, t · ln clip(p) +
// (1 - t) · ln(1 - clip(p)); poisson, t · ln(t / p) - t + p (t ln… = 0 where t = 0); clip
// bounds p to [2^-23, 1 - 2^-23] (float32's epsilon).
enum class LossTerm { squared, cross_entropy, binary_cross_entropy, poisson };
double weighted_loss_sum(LossTerm term, const float* p, const float* t, const float* weight, Size rows, Size cols);

// Σ x[i]² in double, in a fixed order (eight running sums, joined pairwise).
double sum_of_squares(const float* x, Size n);

// g[i] = (g[i] + alpha · w[i]) / scale: a weight's gradient with its penalty, as a mean.
void finish_weight_gradient(float* g, const float* w, float alpha, float scale, Size n);

// g[i] = g[i] / scale.
void divide_in_place(float* g, float scale, Size n);

// Stochastic gradient descent with momentum over [begin, end): v = momentum · v - lr · g, then
// x = x + v, or with Nesterov's momentum x = x + (momentum · v - lr · g).
void momentum_step(float* x, const float* g, float* v, float momentum, float lr, bool nesterov, Size begin,
                   Size end);

// Adam over [begin, end) with the bias corrections in the rate: m = beta1 · m + keep1 · g,
// v = beta2 · v + keep2 · g², x = x + (-lr · m) / (√v + epsilon).
struct AdamStep {
  float beta1, beta2, keep1, keep2, lr, epsilon;
};
void adam_step(float* x, const float* g, float* m, float* v, const AdamStep& k, Size begin, Size end);

}  // namespace talvex::core::kernels
