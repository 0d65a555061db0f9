// Adam's update on 16 floats at a time (AVX-512).
#include <immintrin.h>

#include "core/kernels/adam_vector.hpp"

namespace talvex::core::kernels {

namespace {

struct Avx512 {
  using V = __m512;
  using Mask = __mmask16;
  static constexpr int kWidth = 16;

  static V load(const float* p) { return _mm512_loadu_ps(p); }
  static void store(float* p, V a) { _mm512_storeu_ps(p, a); }
  static void stream(float* p, V a) { _mm512_stream_ps(p, a); }
  static V set1(float a) { return _mm512_set1_ps(a); }
  static V add(V a, V b) { return _mm512_add_ps(a, b); }
  static V sub(V a, V b) { return _mm512_sub_ps(a, b); }
  static V mul(V a, V b) { return _mm512_mul_ps(a, b); }
  static V div(V a, V b) { return _mm512_div_ps(a, b); }
  static V sqrt(V a) { return _mm512_sqrt_ps(a); }
  static V fmadd(V a, V b, V c) { return _mm512_fmadd_ps(a, b, c); }
  static V fnmadd(V a, V b, V c) { return _mm512_fnmadd_ps(a, b, c); }
  static Mask magnitude_within(V a, float low, float high) {
    const V size = _mm512_abs_ps(a);
    return _mm512_cmp_ps_mask(size, set1(low), _CMP_GE_OQ) & _mm512_cmp_ps_mask(size, set1(high), _CMP_LE_OQ);
  }
  static Mask zero_lanes(V a) { return _mm512_cmp_ps_mask(a, _mm512_setzero_ps(), _CMP_EQ_OQ); }
  static Mask either(Mask p, Mask q) { return p | q; }
  static bool all(Mask p) { return p == static_cast<Mask>(0xFFFF); }
  static V select(Mask p, V a, V b) { return _mm512_mask_blend_ps(p, b, a); }
  // The check of each vector is a few operations on mask registers here.
  static constexpr bool kWatchesRuns = false;
  struct RunWatch {};
};

}  // namespace

const AdamKernel& avx512_adam_kernel() {
  static const AdamKernel kernel = adam_kernel_of<Avx512>(Capability::avx512);
  return kernel;
}

}  // namespace talvex::core::kernels
