#pragma once

#include <cstdint>
#include <cstring>

// e^x, the logistic function and tanh of one float, from IEEE products, sums, quotients and
// selects of bits alone (no library call, no fused multiply-add), so that a loop of them
// vectorises to the same arithmetic on every instruction set and every build gives the same
// bits. Every path that needs one of them (the losses, the activations, their gradients)
// calls these.
namespace talvex::core::kernels {

// first when `take_first`, else second, by their bits: both are computed whatever the
// condition, so a loop of these vectorises to a compare and a blend on every instruction set
// (a conditional expression that reads an operand on one side only stays a branch per element
// under AVX2).
[[gnu::always_inline]] inline float pick(bool take_first, float first, float second) {
  std::uint32_t a, b;
  std::memcpy(&a, &first, sizeof a);
  std::memcpy(&b, &second, sizeof b);
  const std::uint32_t keep = 0u - static_cast<std::uint32_t>(take_first);
  const std::uint32_t bits = (a & keep) | (b & ~keep);
  float out;
  std::memcpy(&out, &bits, sizeof out);
  return out;
}

// The bits of a float, and the float of bits.
[[gnu::always_inline]] inline std::uint32_t bits_of(float x) {
  std::uint32_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}
[[gnu::always_inline]] inline float float_of(std::uint32_t b) {
  float x;
  std::memcpy(&x, &b, sizeof x);
  return x;
}

// e^x within 1.25 units in the last place: 1 for ±0, 0 for -inf and below about -103.9, inf
// above about 88.7, NaN for NaN. x = n · ln 2 + r with n = round(x / ln 2) and |r| ≤ ln 2 / 2
// (ln 2's high part has 16 bits, so n · high and x less it are exact); e^r by its Taylor
// series to r^7, whose truncation is below 2^-27 of it; then 2^n as two powers of two, the
// first product exact and the second rounded once, also into the subnormals.
[[gnu::always_inline]] inline float exp_of(float x) {
  constexpr float kShift = 0x1.8p23f;  // adding it rounds to an integer, kept in the low bits
  const float clamped = pick(x < -104.0f, -104.0f, pick(x > 89.0f, 89.0f, x));
  const float shifted = clamped * 0x1.715476p+0f + kShift;  // x / ln 2, rounded, plus kShift
  const float n = shifted - kShift;
  const float r = (clamped - n * 0x1.62e4p-1f) - n * 0x1.7f7d1cp-20f;
  float p = 1.0f / 5040.0f;
  p = p * r + 1.0f / 720.0f;
  p = p * r + 1.0f / 120.0f;
  p = p * r + 1.0f / 24.0f;
  p = p * r + 1.0f / 6.0f;
  p = p * r + 0.5f;
  p = p * r + 1.0f;
  p = p * r + 1.0f;
  const std::uint32_t whole = bits_of(shifted) - bits_of(kShift);  // n, from -150 to 128, two's complement
  const std::uint32_t half = static_cast<std::uint32_t>(static_cast<std::int32_t>(whole) >> 1);
  const float y = (p * float_of((half + 127u) << 23)) * float_of((whole - half + 127u) << 23);
  return pick(x != x, x + x, y);  // a NaN comes back quieted, its sign kept
}

// 1 / (1 + e^-x): 0 below about -88.7 (e^-x is inf there), 1 above about 16.6, NaN for NaN.
[[gnu::always_inline]] inline float logistic_of(float x) { return 1.0f / (1.0f + exp_of(-x)); }

// tanh x within about 2 units in the last place, odd, ±1 beyond about ±9, NaN for NaN. Below
// |x| = 0.625 an odd polynomial x + x³ · P(x²) (P fitted at Chebyshev nodes, 0.78 units at
// worst there); above, 1 - 2 / (e^2|x| + 1) with x's sign, which no longer cancels there.
[[gnu::always_inline]] inline float tanh_of(float x) {
  const float a = float_of(bits_of(x) & 0x7fffffffu);
  const float s = a * a;
  float p = 0x1.2ce8f8p-9f;
  p = p * s - 0x1.1182e4p-7f;
  p = p * s + 0x1.64adb8p-6f;
  p = p * s - 0x1.ba0912p-5f;
  p = p * s + 0x1.1110eap-3f;
  p = p * s - 0x1.555556p-2f;
  const float near_zero = a + (a * s) * p;
  const float far = 1.0f - 2.0f / (exp_of(a + a) + 1.0f);
  const float magnitude = pick(a < 0.625f, near_zero, far);
  return pick(x != x, x + x, float_of(bits_of(magnitude) | (bits_of(x) & 0x80000000u)));
}

// ln x within about 2 units in the last place: -inf for ±0, NaN below 0 and for NaN, inf for
// inf. x = 2^e · m with m in [√½, √2) (subnormals scaled by 2^23 first), f = m - 1,
// s = f / (2 + f), ln m = 2s + 2s · (s²/3 + s⁴/5 + … + s¹⁰/11), then e · ln 2 in two parts.
[[gnu::always_inline]] inline float log_of(float x) {
  const bool subnormal = x < 0x1p-126f;
  const float scaled = pick(subnormal, x * 0x1p23f, x);
  const std::uint32_t shifted = bits_of(scaled) - 0x3f3504f3u;  // the bits of √½ as the origin
  const std::int32_t exponent = static_cast<std::int32_t>(shifted) >> 23;
  const float m = float_of((shifted & 0x007fffffu) + 0x3f3504f3u);
  const float f = m - 1.0f;
  const float s = f / (2.0f + f);
  const float w = s * s;
  float p = w * (1.0f / 11.0f) + 1.0f / 9.0f;
  p = p * w + 1.0f / 7.0f;
  p = p * w + 1.0f / 5.0f;
  p = p * w + 1.0f / 3.0f;
  p = p * w;
  const float twice_s = s + s;
  const float e = static_cast<float>(exponent) - pick(subnormal, 23.0f, 0.0f);
  const float y = e * 0x1.62e4p-1f + ((twice_s + twice_s * p) + e * 0x1.7f7d1cp-20f);
  const float special = pick(x == 0.0f, -__builtin_inff(), pick(x > 0.0f, x, __builtin_nanf("")));
  return pick((x > 0.0f) & (x < __builtin_inff()), y, special);
}

}  // namespace talvex::core::kernels
