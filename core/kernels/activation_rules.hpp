#pragma once

// The rules of ReLU and LeakyReLU, written once: the scalar rule, which the element-wise
// passes vectorise (their target clones) and the baseline tile applies, and one helper per
// instruction set for the tiles that finish their sums in registers. Each helper gives the
// scalar rule's bits lane by lane.
#if defined(__AVX2__) || defined(__AVX512F__)
#include <immintrin.h>
#endif

#include "core/kernels/sigmoids.hpp"  // pick

namespace talvex::core::kernels {
namespace {  // each copy stays in the file that includes it, built for that file's instruction set

// ReLU: z < 0 ? 0 : z, so that NaN and -0 pass through.
[[gnu::always_inline]] inline float relu_rule(float z) { return pick(z < 0.0f, 0.0f, z); }

// LeakyReLU: z > 0 ? z : z · alpha.
[[gnu::always_inline]] inline float leaky_rule(float z, float alpha) { return pick(z > 0.0f, z, z * alpha); }

// The gradient g through either, from the activation's output y (positive exactly where its
// input was, the slope not being negative): y > 0 ? g : slope · g, slope 0 for ReLU and alpha
// for LeakyReLU. The callers add it to a gradient, or to +0 for a first contribution.
template <bool kLeaky>
[[gnu::always_inline]] inline float gradient_rule(float y, float g, float alpha) {
  return pick(y > 0.0f, g, kLeaky ? alpha * g : 0.0f);
}

#if defined(__AVX512F__)
// relu_rule and leaky_rule on 16 lanes.
[[gnu::always_inline]] inline __m512 relu_rule(__m512 z) {
  const __m512 zero = _mm512_setzero_ps();
  return _mm512_mask_mov_ps(z, _mm512_cmp_ps_mask(z, zero, _CMP_LT_OQ), zero);
}
[[gnu::always_inline]] inline __m512 leaky_rule(__m512 z, __m512 alpha) {
  return _mm512_mask_blend_ps(_mm512_cmp_ps_mask(z, _mm512_setzero_ps(), _CMP_GT_OQ), _mm512_mul_ps(z, alpha), z);
}
[[gnu::always_inline]] inline __m512 activation_rule(__m512 z, bool leaky, __m512 alpha) {
  return leaky ? leaky_rule(z, alpha) : relu_rule(z);
}
#endif

#if defined(__AVX2__)
// relu_rule and leaky_rule on 8 lanes.
[[gnu::always_inline]] inline __m256 relu_rule(__m256 z) {
  const __m256 zero = _mm256_setzero_ps();
  return _mm256_blendv_ps(z, zero, _mm256_cmp_ps(z, zero, _CMP_LT_OQ));
}
[[gnu::always_inline]] inline __m256 leaky_rule(__m256 z, __m256 alpha) {
  return _mm256_blendv_ps(_mm256_mul_ps(z, alpha), z, _mm256_cmp_ps(z, _mm256_setzero_ps(), _CMP_GT_OQ));
}
[[gnu::always_inline]] inline __m256 activation_rule(__m256 z, bool leaky, __m256 alpha) {
  return leaky ? leaky_rule(z, alpha) : relu_rule(z);
}
#endif

}  // namespace
}  // namespace talvex::core::kernels
