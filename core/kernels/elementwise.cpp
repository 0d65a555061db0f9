#include "core/kernels/elementwise.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/kernels/adam.hpp"
#include "core/kernels/clones.hpp"
#include "core/kernels/activation_rules.hpp"
#include "core/kernels/sigmoids.hpp"

namespace talvex::core::kernels {

namespace {

// out(i, j) = act(row[j] + a(i, j)), with out either a itself or apart from it (a and out
// restricted: the loops need no overlap checks).
template <bool kLeaky>
[[gnu::always_inline]] inline void add_row_act(const float* __restrict a, const float* __restrict row,
                                               float* __restrict out, Size rows, Size cols, float alpha) {
  for (Size i = 0; i < rows; ++i) {
    const float* x = a + i * cols;
    float* y = out + i * cols;
    for (Size j = 0; j < cols; ++j) {
      const float z = row[j] + x[j];
      y[j] = kLeaky ? leaky_rule(z, alpha) : relu_rule(z);
    }
  }
}
template <bool kLeaky>
[[gnu::always_inline]] inline void add_row_act_in_place(float* __restrict a, const float* __restrict row, Size rows,
                                                        Size cols, float alpha) {
  for (Size i = 0; i < rows; ++i) {
    float* x = a + i * cols;
    for (Size j = 0; j < cols; ++j) {
      const float z = row[j] + x[j];
      x[j] = kLeaky ? leaky_rule(z, alpha) : relu_rule(z);
    }
  }
}

// dz[i] = 0 + (y[i] > 0 ? g[i] : slope · g[i]), dz apart from g or (gz) g itself.
template <bool kLeaky>
[[gnu::always_inline]] inline void backward_apart(const float* __restrict y, const float* __restrict g, float alpha,
                                                  float* __restrict dz, Size n) {
  for (Size i = 0; i < n; ++i) dz[i] = 0.0f + gradient_rule<kLeaky>(y[i], g[i], alpha);
}
template <bool kLeaky>
[[gnu::always_inline]] inline void backward_in_place(const float* __restrict y, float* __restrict gz, float alpha,
                                                     Size n) {
  for (Size i = 0; i < n; ++i) gz[i] = 0.0f + gradient_rule<kLeaky>(y[i], gz[i], alpha);
}

}  // namespace

KESTRIX_VECTOR_CLONES
void add_row(const float* __restrict a, const float* __restrict row, float* __restrict out, Size rows, Size cols) {
  for (Size i = 0; i < rows; ++i) {
    const float* x = a + i * cols;
    float* y = out + i * cols;
    for (Size j = 0; j < cols; ++j) y[j] = row[j] + x[j];
  }
}

KESTRIX_VECTOR_CLONES
void add_row_activation(const float* a, const float* __restrict row, float* out, Size rows, Size cols, bool leaky,
                        float alpha) {
  if (out == a) {
    if (leaky) add_row_act_in_place<true>(out, row, rows, cols, alpha);
    else add_row_act_in_place<false>(out, row, rows, cols, alpha);
  } else if (leaky) {
    add_row_act<true>(a, row, out, rows, cols, alpha);
  } else {
    add_row_act<false>(a, row, out, rows, cols, alpha);
  }
}

KESTRIX_VECTOR_CLONES
void activation_backward(const float* __restrict y, const float* g, bool leaky, float alpha, float* dz, Size n) {
  if (dz == g) {
    if (leaky) backward_in_place<true>(y, dz, alpha, n);
    else backward_in_place<false>(y, dz, alpha, n);
  } else if (leaky) {
    backward_apart<true>(y, g, alpha, dz, n);
  } else {
    backward_apart<false>(y, g, alpha, dz, n);
  }
}

KESTRIX_VECTOR_CLONES
void add_into(const float* __restrict g, float* __restrict dx, Size n, bool accumulate) {
  if (accumulate) {
    for (Size i = 0; i < n; ++i) dx[i] = dx[i] + g[i];
  } else {
    for (Size i = 0; i < n; ++i) dx[i] = 0.0f + g[i];
  }
}

namespace {

// The column sums of W columns of g (rows × W at row stride `stride`) joined to bias[0 … W):
// each column's sum takes the rows one after another. W is fixed, so the running sums stay in
// registers and each add waits only on the one before it (held in memory, each also waited
// on a store and a load: 16 rows of one column took three times as long, of 32 columns a
// fifth longer, on Zen 3).
template <Size W>
[[gnu::always_inline]] inline void column_sums_of(const float* __restrict g, Size rows, Size stride,
                                                  float* __restrict bias, bool accumulate) {
  float sum[W];
  for (Size j = 0; j < W; ++j) sum[j] = rows == 0 ? 0.0f : g[j];
  for (Size i = 1; i < rows; ++i) {
    const float* r = g + i * stride;
    for (Size j = 0; j < W; ++j) sum[j] = sum[j] + r[j];
  }
  for (Size j = 0; j < W; ++j) bias[j] = (accumulate ? bias[j] : 0.0f) + sum[j];
}

}  // namespace

KESTRIX_VECTOR_CLONES
void add_column_sums(const float* __restrict g, Size rows, Size cols, Size stride, float* __restrict bias,
                     bool accumulate) {
  // Columns summed together when their running sums cannot all stay in registers: 1 KiB of
  // sums on the stack, which stays in the first-level cache beside the rows being read.
  constexpr Size kBand = 256;
  if (cols < kBand) {
    // Bands of 64 columns (eight chains of adds a row with AVX2, enough to keep the adders
    // busy), then of 32 and of 8, then single columns, their sums in registers.
    Size first = 0;
    for (; first + 64 <= cols; first += 64) column_sums_of<64>(g + first, rows, stride, bias + first, accumulate);
    for (; first + 32 <= cols; first += 32) column_sums_of<32>(g + first, rows, stride, bias + first, accumulate);
    for (; first + 8 <= cols; first += 8) column_sums_of<8>(g + first, rows, stride, bias + first, accumulate);
    for (; first < cols; ++first) column_sums_of<1>(g + first, rows, stride, bias + first, accumulate);
    return;
  }
  // Wider: the running sums of a band of columns stay on the stack, each row's adds many
  // enough to hide the store and load between them (bands of 64 would each pass over the rows
  // again: on 256 × 1024, a quarter slower).
  float sum[kBand];
  for (Size first = 0; first < cols; first += kBand) {
    const Size width = std::min(kBand, cols - first);
    if (rows == 0) {
      std::fill(sum, sum + width, 0.0f);
    } else {
      std::copy(g + first, g + first + width, sum);
    }
    for (Size i = 1; i < rows; ++i) {
      const float* r = g + i * stride + first;
      for (Size j = 0; j < width; ++j) sum[j] = sum[j] + r[j];
    }
    for (Size j = 0; j < width; ++j) bias[first + j] = (accumulate ? bias[first + j] : 0.0f) + sum[j];
  }
}

KESTRIX_VECTOR_CLONES
void relu(const float* __restrict x, float* __restrict y, Size n) {
  for (Size i = 0; i < n; ++i) {
    y[i] = relu_rule(x[i]);
  }
}

KESTRIX_VECTOR_CLONES
void relu_backward(const float* __restrict x, const float* __restrict g, float* __restrict dx, Size n,
                   bool accumulate) {
  if (accumulate) {
    for (Size i = 0; i < n; ++i) {
      dx[i] = dx[i] + gradient_rule<false>(x[i], g[i], 0.0f);
    }
  } else {
    for (Size i = 0; i < n; ++i) {
      dx[i] = 0.0f + gradient_rule<false>(x[i], g[i], 0.0f);
    }
  }
}

KESTRIX_VECTOR_CLONES
void leaky_relu(const float* __restrict x, float alpha, float* __restrict y, Size n) {
  for (Size i = 0; i < n; ++i) {
    y[i] = leaky_rule(x[i], alpha);
  }
}

KESTRIX_VECTOR_CLONES
void leaky_relu_backward(const float* __restrict x, const float* __restrict g, float alpha, float* __restrict dx,
                         Size n, bool accumulate) {
  if (accumulate) {
    for (Size i = 0; i < n; ++i) {
      dx[i] = dx[i] + gradient_rule<true>(x[i], g[i], alpha);
    }
  } else {
    for (Size i = 0; i < n; ++i) {
      dx[i] = 0.0f + gradient_rule<true>(x[i], g[i], alpha);
    }
  }
}

KESTRIX_VECTOR_CLONES
void exp_floats(const float* __restrict x, float* __restrict y, Size n) {
  for (Size i = 0; i < n; ++i) y[i] = exp_of(x[i]);
}

KESTRIX_VECTOR_CLONES
void mse_gradient(const float* __restrict p, const float* __restrict t, float rows, float* __restrict g, Size n) {
  for (Size i = 0; i < n; ++i) g[i] = ((p[i] - t[i]) * 2.0f) / rows;
}

KESTRIX_VECTOR_CLONES
void softmax_gradient(const float* __restrict e, float sum, const float* __restrict t, float batch,
                      float* __restrict g, Size n) {
  for (Size j = 0; j < n; ++j) g[j] = ((e[j] / sum) - t[j]) / batch;
}

float sum_squared_differences(const float* __restrict p, const float* __restrict t, Size n) {
  auto square = [&](Size i) {
    const float d = p[i] - t[i];
    return d * d;
  };
  if (n < 4) {
    float sum = n > 0 ? square(0) : 0.0f;
    for (Size i = 1; i < n; ++i) sum = sum + square(i);
    return sum;
  }
  const Size groups = n / 4, pairs_end = groups / 2 * 8, groups_end = groups * 4;
  float s[4], u[4];
  for (int l = 0; l < 4; ++l) s[l] = square(l);
  if (groups > 1) {
    for (int l = 0; l < 4; ++l) u[l] = square(4 + l);
    for (Size i = 8; i < pairs_end; i += 8) {
      for (int l = 0; l < 4; ++l) {
        s[l] = s[l] + square(i + l);
        u[l] = u[l] + square(i + 4 + l);
      }
    }
    for (int l = 0; l < 4; ++l) s[l] = s[l] + u[l];
    if (groups_end > pairs_end) {
      for (int l = 0; l < 4; ++l) s[l] = s[l] + square(pairs_end + l);
    }
  }
  float sum = (s[0] + s[2]) + (s[1] + s[3]);
  for (Size i = groups_end; i < n; ++i) sum = sum + square(i);
  return sum;
}

KESTRIX_VECTOR_CLONES
void sgd_update(float* __restrict x, const float* __restrict g, float lr, Size begin, Size end) {
  for (Size i = begin; i < end; ++i) x[i] = x[i] - g[i] * lr;
}

namespace {

// One Adam update over [begin, end). Once a bias correction has rounded to exactly 1 its
// division changes nothing (the moments are never signalling NaNs), so it is left out then.
// Inlined, so that each clone of adam_update_plain vectorises it for its own instruction set.
template <bool kCorrectFirst, bool kCorrectSecond>
[[gnu::always_inline]] inline void adam_range(float* __restrict x, const float* __restrict g, float* __restrict m,
                                              float* __restrict v, const AdamConstants c, Size begin, Size end) {
  for (Size j = begin; j < end; ++j) {
    m[j] = c.keep1 * g[j] + c.beta1 * m[j];
    v[j] = ((g[j] * g[j]) * c.keep2) + c.beta2 * v[j];
    const float m_hat = kCorrectFirst ? m[j] / c.c1 : m[j];
    const float v_hat = kCorrectSecond ? v[j] / c.c2 : v[j];
    const float numerator = m_hat * c.lr;
    const float denominator = std::sqrt(v_hat) + c.epsilon;
    x[j] = x[j] - numerator / denominator;
  }
}

void divide_plain(const float* a, float divisor, float* q, Size n) {
  for (Size i = 0; i < n; ++i) q[i] = a[i] / divisor;
}

}  // namespace

// The plain loop: the baseline's update, and the vector updates' ragged ends.
KESTRIX_VECTOR_CLONES
void adam_update_plain(float* __restrict x, const float* __restrict g, float* __restrict m, float* __restrict v,
                       const AdamConstants& k, Size begin, Size end) {
  const AdamConstants c = k;  // locals: the loop must not reload them through a pointer
  const bool first = c.c1 != 1.0f, second = c.c2 != 1.0f;
  if (first && second) adam_range<true, true>(x, g, m, v, c, begin, end);
  else if (first) adam_range<true, false>(x, g, m, v, c, begin, end);
  else if (second) adam_range<false, true>(x, g, m, v, c, begin, end);
  else adam_range<false, false>(x, g, m, v, c, begin, end);
}

const AdamKernel& baseline_adam_kernel() {
  static const AdamKernel kernel{Capability::baseline, adam_update_plain, divide_plain};
  return kernel;
}

// On 64-bit ARM the plain loop serves neon too: compiled for the architecture, whose vectors
// every CPU has, it is already vector code.
const AdamKernel& adam_kernel(Capability capability) {
  switch (capability) {
#if defined(__x86_64__)
    case Capability::avx512: return avx512_adam_kernel();
    case Capability::avx2: return avx2_adam_kernel();
#endif
    default: break;
  }
  return baseline_adam_kernel();
}

void adam_update(float* x, const float* g, float* m, float* v, const AdamConstants& k, Size begin, Size end) {
  adam_kernel(active_capability()).update(x, g, m, v, k, begin, end);
}

}  // namespace talvex::core::kernels
