// SPDX-License-Identifier: GPL-3.0-or-later
// The AVX2 kernels, sixteen lanes a step and an eight-lane step for an odd
// eight at the end. Each input vector is loaded once for all the rows of a
// pass. The file is compiled for AVX2 and the mixer only calls it where the
// processor and the system run AVX2, so it holds the kernels and nothing
// else that might run first.
#include <immintrin.h>

#include "core/kernel_rows.h"
#include "core/simd_x86.h"

namespace vemrik {
namespace {

inline __m256i load16(const short* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }

inline __m256i dotStep16(__m256i x, const short* w) { return _mm256_srai_epi32(_mm256_madd_epi16(x, load16(w)), 8); }

// x2: the inputs doubled, with saturation.
inline void trainStep16(__m256i x2, __m256i err, short* w) {
  const __m256i c = _mm256_srai_epi16(_mm256_adds_epi16(_mm256_mulhi_epi16(x2, err), _mm256_set1_epi16(1)), 1);
  __m256i* const wp = reinterpret_cast<__m256i*>(w);
  _mm256_storeu_si256(wp, _mm256_adds_epi16(_mm256_loadu_si256(wp), c));
}

struct Avx2Body {
  template <int K>
  static void dot(const short* t, const short* const* w, int n, int* out) {
    const int end = roundUp8(n);
    const short* const w0 = w[0];
    const short* const w1 = rowOf<K>(w, 1);
    const short* const w2 = rowOf<K>(w, 2);
    const short* const w3 = rowOf<K>(w, 3);
    __m256i s0 = _mm256_setzero_si256(), s1 = s0, s2 = s0, s3 = s0;
    int i = 0;
    for (; i + 16 <= end; i += 16) {
      const __m256i x = load16(t + i);
      s0 = _mm256_add_epi32(s0, dotStep16(x, w0 + i));
      if (K > 1) s1 = _mm256_add_epi32(s1, dotStep16(x, w1 + i));
      if (K > 2) s2 = _mm256_add_epi32(s2, dotStep16(x, w2 + i));
      if (K > 3) s3 = _mm256_add_epi32(s3, dotStep16(x, w3 + i));
    }
    const __m256i sums[4] = {s0, s1, s2, s3};
    for (int j = 0; j < K; ++j) {
      __m128i s = _mm_add_epi32(_mm256_castsi256_si128(sums[j]), _mm256_extracti128_si256(sums[j], 1));
      if (i < end) s = _mm_add_epi32(s, dotStep(load8(t + i), w[j] + i));
      out[j] = horizontalSum(s);
    }
  }

  template <int K>
  static void train(const short* t, short* const* w, int n, const int* err) {
    const int end = roundUp8(n);
    short* const w0 = w[0];
    short* const w1 = rowOf<K>(w, 1);
    short* const w2 = rowOf<K>(w, 2);
    short* const w3 = rowOf<K>(w, 3);
    const __m256i e0 = _mm256_set1_epi16(short(err[0]));
    const __m256i e1 = _mm256_set1_epi16(short(rowOf<K>(err, 1)));
    const __m256i e2 = _mm256_set1_epi16(short(rowOf<K>(err, 2)));
    const __m256i e3 = _mm256_set1_epi16(short(rowOf<K>(err, 3)));
    int i = 0;
    for (; i + 16 <= end; i += 16) {
      const __m256i x = load16(t + i);
      const __m256i x2 = _mm256_adds_epi16(x, x);
      trainStep16(x2, e0, w0 + i);
      if (K > 1) trainStep16(x2, e1, w1 + i);
      if (K > 2) trainStep16(x2, e2, w2 + i);
      if (K > 3) trainStep16(x2, e3, w3 + i);
    }
    if (i < end) {
      const __m128i x = load8(t + i);
      const __m128i x2 = _mm_adds_epi16(x, x);
      for (int j = 0; j < K; ++j) trainStep(x2, _mm_set1_epi16(short(err[j])), w[j] + i);
    }
  }
};

}  // namespace

// constexpr: the table is laid out by the compiler, and no code of this
// file runs before the mixer has checked for AVX2.
extern constexpr MixerKernel avx2MixerKernel = KernelForms<Avx2Body>::kernel("avx2");

}  // namespace vemrik
