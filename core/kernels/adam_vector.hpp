#pragma once

// Adam's update on whole vectors of floats. Each adam_<set>.cpp includes this once, compiled
// for its instruction set, and instantiates it with its vector type; everything here has
// internal linkage, so code built for a wider set never stands in for a narrower one's.
#include <immintrin.h>

#include <algorithm>
#include <cstdint>

#include "core/kernels/adam.hpp"

namespace talvex::core::kernels {
namespace {

// A vector set S provides V (a register of S::kWidth floats), Mask (a flag per lane) and
//   load, store, set1, add, sub, mul, div, sqrt: the operations, each rounded once;
//   stream(p, a): a non-temporal store of a whole vector at p, aligned to its size;
//   fmadd(a, b, c) = a · b + c and fnmadd(a, b, c) = c − a · b, each rounded once;
//   magnitude_within(a, low, high): the lanes with low ≤ |a| ≤ high (never NaN);
//   zero_lanes(a): the lanes equal to ±0; either(p, q): p or q; all(p): every lane set;
//   select(p, a, b): a where p is set, b elsewhere;
//   kWatchesRuns: whether S has RunWatch (below), which checks a run of vectors for
//   divide_by_reciprocal at once rather than each vector as divide_moment does.

// Divisors for which divide_by_reciprocal gives the quotient (Adam's bias corrections, which
// start at 1 − 0.999 ≥ 2^-10 and grow towards 1).
inline bool reciprocal_divisor(float b) { return b >= 0x1p-10f && b < 1.0f; }

// The magnitudes of the dividends that divide_by_reciprocal gets right, besides ±0. Outside
// them (subnormal quotients or remainders, overflow, infinities, NaN) the divider is used.
constexpr float kReciprocalLeast = 0x1p-90f, kReciprocalMost = 0x1p100f;

// The lanes of a dividend that divide_by_reciprocal gets right.
template <class S>
inline typename S::Mask reciprocal_dividend(typename S::V a) {
  return S::either(S::magnitude_within(a, kReciprocalLeast, kReciprocalMost), S::zero_lanes(a));
}

// a / b correctly rounded, from y = 1 / b rounded (one division, once per call), for b with
// reciprocal_divisor(b) on the lanes reciprocal_dividend admits:
// - q0 = a · y is within 1.5 ulp of a / b (y's error and q0's rounding);
// - q1 = q0 + (a − b · q0) · y, with the remainder rounded once, is within one ulp: before
//   its own rounding its relative error is below 2^-45;
// - so the remainder r = a − b · q1 is exact in one fused multiply-add, and q1 + r · y
//   rounded once is a / b correctly rounded (Markstein's theorem: y is within half an ulp
//   of 1 / b and q1 within one ulp of a / b).
// The range keeps every step clear of overflow (|q| ≤ 2^110) and of rounding below the
// subnormals (r is a multiple of ulp(b) · ulp(q1) ≥ 2^-146). A zero lane keeps its sign.
template <class S>
inline typename S::V reciprocal_quotient(typename S::V a, typename S::V b, typename S::V y) {
  typename S::V q = S::mul(a, y);
  typename S::V r = S::fnmadd(b, q, a);
  q = S::fmadd(r, y, q);
  r = S::fnmadd(b, q, a);
  return S::fmadd(r, y, q);
}

// reciprocal_quotient with the sign of a zero lane kept (for +0 it comes out +0 anyway; for
// -0, the remainders make it +0).
template <class S>
inline typename S::V divide_by_reciprocal(typename S::V a, typename S::V b, typename S::V y) {
  return S::select(S::zero_lanes(a), a, reciprocal_quotient<S>(a, b, y));
}

// a / b correctly rounded: through the reciprocal y = 1 / b when every lane allows it, with
// the divider otherwise. The moments' division in the update, and the divide entry's.
template <class S>
inline typename S::V divide_moment(typename S::V a, typename S::V b, typename S::V y) {
  return S::all(reciprocal_dividend<S>(a)) ? divide_by_reciprocal<S>(a, b, y) : S::div(a, b);
}

// q[i] = a[i] / divisor for i < n, whole vectors only; returns where they stopped.
template <class S>
Size divide_vectors(const float* a, float divisor, float* q, Size n) {
  if (!reciprocal_divisor(divisor)) return 0;
  const typename S::V b = S::set1(divisor), y = S::set1(1.0f / divisor);
  Size i = 0;
  for (; i + S::kWidth <= n; i += S::kWidth) S::store(q + i, divide_moment<S>(S::load(a + i), b, y));
  return i;
}

// How far ahead of its stores the update asks for x's lines when other cores may hold them,
// and the floats of a cache line.
constexpr Size kClaimAheadFloats = 512, kLineFloats = 16;

// Asks for the lines of x[from, to) for writing (PREFETCHW). A line that other cores have
// read since it was last written must be taken from each of them before a store to it
// completes; asked for ahead, many lines are on their way at once rather than one behind
// each store (mnist's Adam step on 8 Zen 5 cores: 32 µs rather than 44).
inline void claim_for_writing(float* x, Size from, Size to) {
  for (Size i = from; i < to; i += kLineFloats) __builtin_prefetch(x + i, 1, 3);
}

// Adam's update of elements [begin, end) in whole vectors, the arithmetic of the plain loop
// (elementwise.cpp) lane by lane; a bias correction of exactly 1 is left out, as there.
// Returns where the vectors stopped. Each run of kRunVectors vectors takes two passes: the
// moments, numerators and denominators first, then the steps. Each step waits on a square
// root and a division, one after the other, and the moments' chains before them; in one
// pass the out-of-order window holds too few of them to keep the divider busy, while in two
// the square roots follow each other, then the divisions. Where the set can watch a run
// (S::kWatchesRuns), the second moments' quotients are taken through the reciprocal without
// a check on each vector, and a run in which any lane was outside its range has them taken
// again, vector by vector, from the stored moments: the checks had cost Adam's update about
// a seventh of its time.
template <class S, bool kCorrectFirst, bool kCorrectSecond>
Size adam_vectors(float* x, const float* g, float* m, float* v, const AdamConstants& c, Size begin, Size end) {
  using V = typename S::V;
  constexpr Size kRunVectors = 16;
  constexpr bool kWatched = kCorrectSecond && S::kWatchesRuns;
  const V beta1 = S::set1(c.beta1), beta2 = S::set1(c.beta2), keep1 = S::set1(c.keep1), keep2 = S::set1(c.keep2);
  const V c1 = S::set1(c.c1), c2 = S::set1(c.c2), lr = S::set1(c.lr), epsilon = S::set1(c.epsilon);
  const V y1 = S::set1(kCorrectFirst ? 1.0f / c.c1 : 1.0f), y2 = S::set1(kCorrectSecond ? 1.0f / c.c2 : 1.0f);
  V numerators[kRunVectors], denominators[kRunVectors];
  // Never past `end`: the lines after it are the next range's, which another thread updates.
  const bool claim = c.claim_ahead;
  if (claim) claim_for_writing(x, begin, std::min(end, begin + kClaimAheadFloats));
  Size j = begin;
  while (j + S::kWidth <= end) {
    const Size left = (end - j) / S::kWidth, run = left < kRunVectors ? left : kRunVectors;
    if (claim) {
      const Size ahead = std::min(end, j + kClaimAheadFloats);
      claim_for_writing(x, ahead, std::min(end, ahead + run * S::kWidth));
    }
    [[maybe_unused]] typename S::RunWatch watch;
    for (Size r = 0; r < run; ++r) {
      const Size at = j + r * S::kWidth;
      const V gj = S::load(g + at);
      const V mj = S::add(S::mul(keep1, gj), S::mul(beta1, S::load(m + at)));
      const V vj = S::add(S::mul(S::mul(gj, gj), keep2), S::mul(beta2, S::load(v + at)));
      S::store(m + at, mj);
      S::store(v + at, vj);
      const V m_hat = kCorrectFirst ? divide_moment<S>(mj, c1, y1) : mj;
      V v_hat = vj;
      if constexpr (kWatched) {
        watch.add(vj);
        v_hat = reciprocal_quotient<S>(vj, c2, y2);
      } else if constexpr (kCorrectSecond) {
        v_hat = divide_moment<S>(vj, c2, y2);
      }
      numerators[r] = S::mul(m_hat, lr);
      denominators[r] = S::add(S::sqrt(v_hat), epsilon);
    }
    if constexpr (kWatched) {
      if (!watch.all_zero_or_within(kReciprocalLeast, kReciprocalMost)) {
        for (Size r = 0; r < run; ++r) {
          denominators[r] = S::add(S::sqrt(divide_moment<S>(S::load(v + j + r * S::kWidth), c2, y2)), epsilon);
        }
      }
    }
    for (Size r = 0; r < run; ++r) {
      const Size at = j + r * S::kWidth;
      const V updated = S::sub(S::load(x + at), S::div(numerators[r], denominators[r]));
      if (c.stream_values) S::stream(x + at, updated);
      else S::store(x + at, updated);
    }
    j += run * S::kWidth;
  }
  return j;
}

// The elements before x's first whole vector at or after `begin` (for streamed stores, which
// need whole vectors in place).
template <class S>
Size elements_before_aligned(const float* x, Size begin, Size end) {
  constexpr std::uintptr_t kBytes = S::kWidth * sizeof(float);
  const std::uintptr_t past = reinterpret_cast<std::uintptr_t>(x + begin) % kBytes;
  const Size before = past == 0 ? 0 : static_cast<Size>((kBytes - past) / sizeof(float));
  return before < end - begin ? before : end - begin;
}

// The update's entry for set S: whole vectors here, the rest (and divisors outside
// reciprocal_divisor) by the plain loop, which also takes the elements before the first
// aligned vector when the values are streamed.
template <class S>
void adam_update_vectors(float* x, const float* g, float* m, float* v, const AdamConstants& k, Size begin,
                         Size end) {
  const AdamConstants c = k;
  const bool first = c.c1 != 1.0f, second = c.c2 != 1.0f;
  if (c.stream_values) {
    const Size before = elements_before_aligned<S>(x, begin, end);
    baseline_adam_kernel().update(x, g, m, v, c, begin, begin + before);
    begin += before;
  }
  Size done = begin;
  if ((!first || reciprocal_divisor(c.c1)) && (!second || reciprocal_divisor(c.c2))) {
    if (first && second) done = adam_vectors<S, true, true>(x, g, m, v, c, begin, end);
    else if (first) done = adam_vectors<S, true, false>(x, g, m, v, c, begin, end);
    else if (second) done = adam_vectors<S, false, true>(x, g, m, v, c, begin, end);
    else done = adam_vectors<S, false, false>(x, g, m, v, c, begin, end);
  }
  baseline_adam_kernel().update(x, g, m, v, c, done, end);
  // Streamed stores are ordered by no later store: fenced here, every thread that learns the
  // range is done (through the pool's hand-over) sees the values.
  if (c.stream_values) _mm_sfence();
}

// The division's entry for set S: whole vectors here, the rest by the divider.
template <class S>
void divide_with(const float* a, float divisor, float* q, Size n) {
  const Size done = divide_vectors<S>(a, divisor, q, n);
  baseline_adam_kernel().divide(a + done, divisor, q + done, n - done);
}

// The implementation record of set S.
template <class S>
AdamKernel adam_kernel_of(Capability capability) {
  return AdamKernel{capability, &adam_update_vectors<S>, &divide_with<S>};
}

}  // namespace
}  // namespace talvex::core::kernels
