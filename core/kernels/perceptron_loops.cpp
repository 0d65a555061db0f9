/*
 * Runs the arithmetic of training a perceptron over flat float arrays the caller owns: activations
 * in place, the error and its way back through an activation, loss sums, and the gradient and
 * optimizer steps. The backward loops take activation outputs rather than inputs, so an activation
 * has to run first. Softmax and the losses work through blocks of rows with a fixed stack scratch,
 * so nothing is allocated. No state is kept here between calls; momentum and Adam moments live in
 * the caller's arrays.
 */
#include "core/kernels/perceptron_loops.hpp"

#include <cmath>

#include "core/kernels/clones.hpp"
#include "core/kernels/sigmoids.hpp"

namespace talvex::core::kernels {

KESTRIX_VECTOR_CLONES
void tanh_in_place(float* __restrict y, Size n) {
  for (Size i = 0; i < n; ++i) y[i] = tanh_of(y[i]);
}

KESTRIX_VECTOR_CLONES
void logistic_in_place(float* __restrict y, Size n) {
  for (Size i = 0; i < n; ++i) y[i] = logistic_of(y[i]);
}

KESTRIX_VECTOR_CLONES
void exp_in_place(float* __restrict y, Size n) {
  for (Size i = 0; i < n; ++i) y[i] = exp_of(y[i]);
}

namespace {

// Floats of the per-element scratch of a block of rows (the row's maximum, then its sum, at
// each of its elements): the flat passes over a block vectorise whatever the row width.
constexpr Size kBlockFloats = 1024;

// Rows per block for rows of `cols` (at least one: a wider row goes in pieces).
Size block_rows(Size cols) { return cols >= kBlockFloats ? 1 : kBlockFloats / cols; }

}  // namespace

// cols must be at least 1, since row[0] is read and block_rows divides by cols.
KESTRIX_VECTOR_CLONES
void softmax_rows(float* __restrict y, Size rows, Size cols) {
  if (cols > kBlockFloats) {  // wide rows, one at a time
    for (Size r = 0; r < rows; ++r) {
      float* row = y + r * cols;
      float top = row[0];
      for (Size j = 1; j < cols; ++j) top = pick(row[j] > top, row[j], top);
      // Taking the maximum off first makes the largest exponent 0, so its term is 1 and a finite
      // row cannot overflow: {1000, 1000} gives 1 and 1, then 0.5 each, where e^1000 would be inf.
      for (Size j = 0; j < cols; ++j) row[j] = exp_of(row[j] - top);
      float sum = row[0];
      for (Size j = 1; j < cols; ++j) sum = sum + row[j];
      for (Size j = 0; j < cols; ++j) row[j] = row[j] / sum;
    }
    return;
  }
  float spread[kBlockFloats];
  // Rows of 10 give 102 rows a block, 1020 floats of the scratch; 250 rows then go as 102, 102 and
  // 46.
  const Size step = block_rows(cols);
  for (Size r0 = 0; r0 < rows; r0 += step) {
    const Size count = rows - r0 < step ? rows - r0 : step, n = count * cols;
    float* block = y + r0 * cols;
    for (Size r = 0; r < count; ++r) {
      const float* row = block + r * cols;
      float top = row[0];
      for (Size j = 1; j < cols; ++j) top = pick(row[j] > top, row[j], top);
      for (Size j = 0; j < cols; ++j) spread[r * cols + j] = top;
    }
    for (Size i = 0; i < n; ++i) block[i] = exp_of(block[i] - spread[i]);
    for (Size r = 0; r < count; ++r) {
      const float* row = block + r * cols;
      float sum = row[0];
      for (Size j = 1; j < cols; ++j) sum = sum + row[j];
      // The maxima are used up by now, so the same scratch takes the sums for the flat division
      // below.
      for (Size j = 0; j < cols; ++j) spread[r * cols + j] = sum;
    }
    for (Size i = 0; i < n; ++i) block[i] = block[i] / spread[i];
  }
}

KESTRIX_VECTOR_CLONES
void tanh_backward(const float* __restrict z, float* __restrict d, Size n) {
  // z must be the tanh output: z = 0.5 scales d by 0.75.
  for (Size i = 0; i < n; ++i) d[i] = d[i] * (1.0f - z[i] * z[i]);
}

KESTRIX_VECTOR_CLONES
void logistic_backward(const float* __restrict z, float* __restrict d, Size n) {
  for (Size i = 0; i < n; ++i) d[i] = (d[i] * z[i]) * (1.0f - z[i]);
}

KESTRIX_VECTOR_CLONES
void output_error(const float* __restrict p, const float* __restrict t, const float* __restrict weight,
                  float* __restrict d, Size rows, Size cols) {
  if (weight == nullptr) {
    for (Size i = 0; i < rows * cols; ++i) d[i] = p[i] - t[i];
    return;
  }
  for (Size r = 0; r < rows; ++r) {
    const float w = weight[r];
    for (Size j = 0; j < cols; ++j) d[r * cols + j] = (p[r * cols + j] - t[r * cols + j]) * w;
  }
}

namespace {

constexpr float kEpsilon = 0x1p-23f;

// Keeps both ln(p) and ln(1 - p) finite: p = 1 becomes 1 - 2^-23, whose complement is exactly
// 2^-23. A NaN fails both comparisons and comes through unchanged.
[[gnu::always_inline]] inline float clipped(float p) {
  return pick(p < kEpsilon, kEpsilon, pick(p > 1.0f - kEpsilon, 1.0f - kEpsilon, p));
}

template <LossTerm kTerm>
[[gnu::always_inline]] inline float term_of(float p, float t) {
  if constexpr (kTerm == LossTerm::squared) {
    const float d = t - p;
    return d * d;
  } else if constexpr (kTerm == LossTerm::cross_entropy) {
    // No minus sign is applied, so t = 1, p = 0.5 gives about -0.693.
    return pick(t == 0.0f, 0.0f, t * log_of(clipped(p)));
  } else if constexpr (kTerm == LossTerm::binary_cross_entropy) {
    const float q = clipped(p), u = 1.0f - t;
    return pick(t == 0.0f, 0.0f, t * log_of(q)) + pick(u == 0.0f, 0.0f, u * log_of(1.0f - q));
  } else {
    // p is not clipped here. pick computes both sides but keeps one by its bits, so the NaN of 0 /
    // 0 at t = p = 0 is dropped and the term is 0. With t = 2, p = 1 the term is 2 · 0.693 - 2 +
    // 1, about 0.386.
    return pick(t == 0.0f, 0.0f, t * log_of(t / p)) - t + p;
  }
}

// The terms of a block of rows into scratch (a flat loop that vectorises), then each row's
// terms summed in double in order, and the rows' sums, weighted, in order.
template <LossTerm kTerm>
[[gnu::always_inline]] inline double loss_sum(const float* __restrict p, const float* __restrict t,
                                              const float* __restrict weight, Size rows, Size cols) {
  float terms[kBlockFloats];
  double total = 0.0;
  const Size step = block_rows(cols);
  for (Size r0 = 0; r0 < rows; r0 += step) {
    const Size count = rows - r0 < step ? rows - r0 : step;
    for (Size r = r0; r < r0 + count; ++r) {
      // The sum lives outside the loop over pieces, so a row of 2500 columns, cut into 1024, 1024
      // and 452, is still added in plain column order.
      double row = 0.0;
      // A row wider than the scratch goes in pieces; otherwise the block's terms are made once.
      for (Size c0 = 0; c0 < cols; c0 += kBlockFloats) {
        const Size width = cols - c0 < kBlockFloats ? cols - c0 : kBlockFloats;
        const float* row_terms = terms + (r - r0) * cols;
        if (cols > kBlockFloats) {
          for (Size j = 0; j < width; ++j) terms[j] = term_of<kTerm>(p[r * cols + c0 + j], t[r * cols + c0 + j]);
          row_terms = terms;
        } else if (r == r0) {
          // The block's first row fills the terms of the whole block; the later rows just read
          // their stretch at row_terms.
          const Size n = count * cols;
          for (Size i = 0; i < n; ++i) terms[i] = term_of<kTerm>(p[r0 * cols + i], t[r0 * cols + i]);
        }
        for (Size j = 0; j < width; ++j) row += static_cast<double>(row_terms[j]);
      }
      total += weight == nullptr ? row : row * static_cast<double>(weight[r]);
    }
  }
  return total;
}

}  // namespace

KESTRIX_VECTOR_CLONES
double weighted_loss_sum(LossTerm term, const float* p, const float* t, const float* weight, Size rows, Size cols) {
  // Picks the term once, outside the loops, so each instantiation holds a single formula. Poisson
  // leaves the switch for the final return, which gives every path a value.
  switch (term) {
    case LossTerm::squared: return loss_sum<LossTerm::squared>(p, t, weight, rows, cols);
    case LossTerm::cross_entropy: return loss_sum<LossTerm::cross_entropy>(p, t, weight, rows, cols);
    case LossTerm::binary_cross_entropy: return loss_sum<LossTerm::binary_cross_entropy>(p, t, weight, rows, cols);
    case LossTerm::poisson: break;
  }
  return loss_sum<LossTerm::poisson>(p, t, weight, rows, cols);
}

KESTRIX_VECTOR_CLONES
double sum_of_squares(const float* __restrict x, Size n) {
  // Eight running sums, element i in sum i mod 8 (so that the adds need not wait on each other),
  // joined pairwise at the end: a fixed order on every CPU.
  double lane[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  Size i = 0;
  for (; i + 8 <= n; i += 8) {
    // Widening before the multiplication makes each square exact, as two 24-bit significands fit
    // in a double's 53 bits.
    for (int l = 0; l < 8; ++l) lane[l] += static_cast<double>(x[i + l]) * static_cast<double>(x[i + l]);
  }
  // i is a multiple of 8 here, so l restarts at lane 0 in step with it: for n = 11, elements 8, 9
  // and 10 go to lanes 0, 1 and 2.
  for (int l = 0; i < n; ++i, ++l) lane[l] += static_cast<double>(x[i]) * static_cast<double>(x[i]);
  return ((lane[0] + lane[4]) + (lane[2] + lane[6])) + ((lane[1] + lane[5]) + (lane[3] + lane[7]));
}

KESTRIX_VECTOR_CLONES
void finish_weight_gradient(float* __restrict g, const float* __restrict w, float alpha, float scale, Size n) {
  // The penalty is added before the division, so it is scaled too: g = 6, alpha = 0.5, w = 4,
  // scale = 4 gives 2.
  for (Size i = 0; i < n; ++i) g[i] = (g[i] + alpha * w[i]) / scale;
}

KESTRIX_VECTOR_CLONES
void divide_in_place(float* __restrict g, float scale, Size n) {
  for (Size i = 0; i < n; ++i) g[i] = g[i] / scale;
}

// Element i touches index i alone, so disjoint ranges can be stepped separately. v must persist
// from one step to the next.
KESTRIX_VECTOR_CLONES
void momentum_step(float* __restrict x, const float* __restrict g, float* __restrict v, float momentum, float lr,
                   bool nesterov, Size begin, Size end) {
  if (nesterov) {
    for (Size i = begin; i < end; ++i) {
      const float step = lr * g[i];
      const float velocity = momentum * v[i] - step;
      v[i] = velocity;
      // Uses the velocity just updated: from v = 0 with momentum 0.9, lr 0.1 and g = 1, x moves by
      // -0.19, against -0.1 in the plain branch.
      x[i] = x[i] + (momentum * velocity - step);
    }
  } else {
    for (Size i = begin; i < end; ++i) {
      const float velocity = momentum * v[i] - lr * g[i];
      v[i] = velocity;
      x[i] = x[i] + velocity;
    }
  }
}

KESTRIX_VECTOR_CLONES
void adam_step(float* __restrict x, const float* __restrict g, float* __restrict m, float* __restrict v,
               const AdamStep& k, Size begin, Size end) {
  // A local copy cannot be changed by the float stores through x, m and v, so the constants need
  // not be reloaded for each element.
  const AdamStep c = k;
  for (Size i = begin; i < end; ++i) {
    const float gi = g[i];
    const float mi = c.beta1 * m[i] + c.keep1 * gi;
    const float vi = c.beta2 * v[i] + c.keep2 * (gi * gi);
    m[i] = mi;
    v[i] = vi;
    // Both moments are the updated ones. A positive epsilon keeps an element whose gradients have
    // all been zero at 0 / epsilon = 0 instead of 0 / 0.
    x[i] = x[i] + (-c.lr * mi) / (std::sqrt(vi) + c.epsilon);
  }
}

}  // namespace talvex::core::kernels
