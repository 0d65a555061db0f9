#pragma once

#include <cstddef>

// Element-wise loops of the graph operations, the losses and the optimizers, over
// contiguous row-major float storage. Each element is computed by the same operations in
// the same order on every CPU; the loops only choose how many elements go at once.
namespace talvex::core::kernels {

using Size = std::ptrdiff_t;

// out(i, j) = row[j] + a(i, j); a, out: rows × cols, row: cols.
void add_row(const float* a, const float* row, float* out, Size rows, Size cols);

// z = row[j] + a(i, j), out(i, j) = z < 0 ? 0 : z (ReLU), or z > 0 ? z : z * alpha when
// `leaky`, in one pass; a, out: rows × cols, row: cols. out may be a itself.
void add_row_activation(const float* a, const float* row, float* out, Size rows, Size cols, bool leaky, float alpha);

// The gradient past a bias add and an activation whose outputs y are positive exactly where
// their inputs are: dz[i] = 0 + (y[i] > 0 ? g[i] : slope · g[i]), with slope 0 for ReLU and
// alpha when `leaky`. dz may be g itself.
void activation_backward(const float* y, const float* g, bool leaky, float alpha, float* dz, Size n);

// dx[i] = dx[i] + g[i] over n elements; dx[i] = 0 + g[i] unless `accumulate`.
void add_into(const float* g, float* dx, Size n, bool accumulate);

// y[i] = e^x[i] within 1.25 units in the last place (1.22 at worst over every float, above
// one unit for 1 in 80 000), from IEEE products and sums alone (no library call, no fused
// multiply-add), so that every build and instruction set gives the same bits: 1 for ±0, 0
// for -inf and below about -103.9, inf above about 88.7, NaN for NaN.
void exp_floats(const float* x, float* y, Size n);

// bias[j] = bias[j] + (g(0, j) + g(1, j) + … + g(rows - 1, j)), the rows summed one after
// another in storage order; g: rows × cols with row stride `stride`, bias: cols. Unless
// `accumulate`, bias[j] = 0 + (the same sum).
void add_column_sums(const float* g, Size rows, Size cols, Size stride, float* bias, bool accumulate);

// y[i] = x[i] < 0 ? 0 : x[i].
void relu(const float* x, float* y, Size n);

// dx[i] = dx[i] + (x[i] > 0 ? g[i] : 0); dx[i] = 0 + (…) unless `accumulate`.
void relu_backward(const float* x, const float* g, float* dx, Size n, bool accumulate);

// y[i] = x[i] > 0 ? x[i] : x[i] * alpha.
void leaky_relu(const float* x, float alpha, float* y, Size n);

// dx[i] = dx[i] + (x[i] > 0 ? g[i] : alpha * g[i]); dx[i] = 0 + (…) unless `accumulate`.
void leaky_relu_backward(const float* x, const float* g, float alpha, float* dx, Size n, bool accumulate);

// g[i] = ((p[i] - t[i]) * 2) / rows.
void mse_gradient(const float* p, const float* t, float rows, float* g, Size n);

// g[j] = ((e[j] / sum) - t[j]) / batch for j < n: one row of the softmax cross-entropy's
// gradient from its exponentials e and their sum; g apart from e and t.
void softmax_gradient(const float* e, float sum, const float* t, float batch, float* g, Size n);

// The sum of (p[i] - t[i])² over n elements, grouped four floats at a time on every CPU:
// lanes s and u take the groups of four in turns (s the first, u the second, s += the
// third, …), s = s + u once the pairs run out, s += a last whole group left over; then
// (s0 + s2) + (s1 + s3), then the leftover elements one by one. Fewer than four elements
// are summed in order.
float sum_squared_differences(const float* p, const float* t, Size n);

// x[i] = x[i] - g[i] * lr over [begin, end).
void sgd_update(float* x, const float* g, float lr, Size begin, Size end);

// Adam's constants for one step.
struct AdamConstants {
  float beta1, beta2, keep1, keep2, c1, c2, lr, epsilon;
  // The vector implementations ask for x's lines for writing ahead of their stores: for when
  // other cores may hold them, having read x since its last update (a step's products shared
  // over the pool), and only where the CPU has the instruction (prefetches_for_writing). The
  // result is the same either way.
  bool claim_ahead = false;
  // The vector implementations write x past the caches (non-temporal stores, fenced before
  // they return): for values too large to stay cached until the next step reads them, whose
  // lines other cores may hold. The result is the same either way.
  bool stream_values = false;
};

// One Adam update of x over [begin, end); the moments m and v are updated in place. Runs the
// active capability's implementation (adam.hpp); all of them give the same bits.
void adam_update(float* x, const float* g, float* m, float* v, const AdamConstants& k, Size begin, Size end);

}  // namespace talvex::core::kernels
