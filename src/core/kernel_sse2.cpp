// SPDX-License-Identifier: GPL-3.0-or-later
// The SSE2 kernels, eight lanes a step: what every x86-64 processor runs.
// Each input vector is loaded once for all the rows of a pass.
#include "core/kernel_rows.h"
#include "core/simd_x86.h"

namespace vemrik {
namespace {

// Both passes walk the inputs eight lanes at a time, keeping each row's sum or error in its own
// register; KernelForms picks K and passes the matching rows.
struct Sse2Body {
  template <int K>
  static void dot(const short* t, const short* const* w, int n, int* out) {
    const short* const w0 = w[0];
    // With K below 4 the spare pointers repeat row 0, so w is not read past its K entries.
    const short* const w1 = rowOf<K>(w, 1);
    const short* const w2 = rowOf<K>(w, 2);
    const short* const w3 = rowOf<K>(w, 3);
    __m128i s0 = _mm_setzero_si128(), s1 = s0, s2 = s0, s3 = s0;
    // 13 inputs read 16 lanes, so t and the rows must be readable up to the next multiple of
    // eight; n of 0 gives zero sums.
    for (int i = 0, end = roundUp8(n); i < end; i += 8) {
      const __m128i x = load8(t + i);
      s0 = _mm_add_epi32(s0, dotStep(x, w0 + i));
      if (K > 1) s1 = _mm_add_epi32(s1, dotStep(x, w1 + i));
      if (K > 2) s2 = _mm_add_epi32(s2, dotStep(x, w2 + i));
      if (K > 3) s3 = _mm_add_epi32(s3, dotStep(x, w3 + i));
    }
    const __m128i sums[4] = {s0, s1, s2, s3};
    for (int j = 0; j < K; ++j) out[j] = horizontalSum(sums[j]);
  }

  template <int K>
  static void train(const short* t, short* const* w, int n, const int* err) {
    short* const w0 = w[0];
    short* const w1 = rowOf<K>(w, 1);
    short* const w2 = rowOf<K>(w, 2);
    short* const w3 = rowOf<K>(w, 3);
    // Only the low 16 bits of an error count: 40000 would act as -25536.
    const __m128i e0 = _mm_set1_epi16(short(err[0]));
    const __m128i e1 = _mm_set1_epi16(short(rowOf<K>(err, 1)));
    const __m128i e2 = _mm_set1_epi16(short(rowOf<K>(err, 2)));
    const __m128i e3 = _mm_set1_epi16(short(rowOf<K>(err, 3)));
    // Lanes past n are stored too, so the rows must be writable to the rounded length.
    for (int i = 0, end = roundUp8(n); i < end; i += 8) {
      const __m128i x = load8(t + i);
      // Saturation makes 20000 double to 32767 instead of wrapping negative.
      const __m128i x2 = _mm_adds_epi16(x, x);
      trainStep(x2, e0, w0 + i);
      if (K > 1) trainStep(x2, e1, w1 + i);
      if (K > 2) trainStep(x2, e2, w2 + i);
      if (K > 3) trainStep(x2, e3, w3 + i);
    }
  }
};

}  // namespace

// With no second argument, the state_inputs entry stays null.
extern constexpr MixerKernel sse2MixerKernel = KernelForms<Sse2Body>::kernel("sse2");

}  // namespace vemrik
