// Adam's update on 8 floats at a time (AVX2 with FMA).
#include <immintrin.h>

#include <cstring>

#include "core/kernels/adam_vector.hpp"

namespace talvex::core::kernels {

namespace {

struct Avx2 {
  using V = __m256;
  using Mask = __m256;  // all bits of a lane set, or none
  static constexpr int kWidth = 8;

  static V load(const float* p) { return _mm256_loadu_ps(p); }
  static void store(float* p, V a) { _mm256_storeu_ps(p, a); }
  static void stream(float* p, V a) { _mm256_stream_ps(p, a); }
  static V set1(float a) { return _mm256_set1_ps(a); }
  static V add(V a, V b) { return _mm256_add_ps(a, b); }
  static V sub(V a, V b) { return _mm256_sub_ps(a, b); }
  static V mul(V a, V b) { return _mm256_mul_ps(a, b); }
  static V div(V a, V b) { return _mm256_div_ps(a, b); }
  static V sqrt(V a) { return _mm256_sqrt_ps(a); }
  static V fmadd(V a, V b, V c) { return _mm256_fmadd_ps(a, b, c); }
  static V fnmadd(V a, V b, V c) { return _mm256_fnmadd_ps(a, b, c); }
  static Mask magnitude_within(V a, float low, float high) {
    const V size = _mm256_andnot_ps(set1(-0.0f), a);
    return _mm256_and_ps(_mm256_cmp_ps(size, set1(low), _CMP_GE_OQ), _mm256_cmp_ps(size, set1(high), _CMP_LE_OQ));
  }
  static Mask zero_lanes(V a) { return _mm256_cmp_ps(a, _mm256_setzero_ps(), _CMP_EQ_OQ); }
  static Mask either(Mask p, Mask q) { return _mm256_or_ps(p, q); }
  static bool all(Mask p) { return _mm256_movemask_ps(p) == 0xFF; }
  static V select(Mask p, V a, V b) { return _mm256_blendv_ps(b, a, p); }

  static constexpr bool kWatchesRuns = true;
  // Whether every lane of the vectors added was +0 or had a value in [low, high], from two
  // integer lanes a vector, both unsigned: the least bit pattern less one (+0 wraps to the
  // top, out of the way) and the greatest pattern (a sign bit, that of a negative value, of
  // -0 or of a NaN, puts a lane past every positive one).
  struct RunWatch {
    __m256i least = _mm256_set1_epi32(-1), greatest = _mm256_setzero_si256();
    void add(V a) {
      const __m256i bits = _mm256_castps_si256(a);
      least = _mm256_min_epu32(least, _mm256_sub_epi32(bits, _mm256_set1_epi32(1)));
      greatest = _mm256_max_epu32(greatest, bits);
    }
    // For 0 < low ≤ high < infinity.
    bool all_zero_or_within(float low, float high) const {
      const __m256i least_allowed = _mm256_set1_epi32(pattern(low) - 1), most_allowed = _mm256_set1_epi32(pattern(high));
      const __m256i low_enough = _mm256_cmpeq_epi32(_mm256_max_epu32(least, least_allowed), least);
      const __m256i high_enough = _mm256_cmpeq_epi32(_mm256_min_epu32(greatest, most_allowed), greatest);
      return _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_and_si256(low_enough, high_enough))) == 0xFF;
    }
    static int pattern(float a) {
      int bits;
      std::memcpy(&bits, &a, sizeof bits);
      return bits;
    }
  };
};

}  // namespace

const AdamKernel& avx2_adam_kernel() {
  static const AdamKernel kernel = adam_kernel_of<Avx2>(Capability::avx2);
  return kernel;
}

}  // namespace talvex::core::kernels
