// SPDX-License-Identifier: GPL-3.0-or-later
// The eight-lane steps of the mixer's kernels: the whole of the SSE2 body,
// and the AVX2 body's last step when an odd eight inputs remain.
#pragma once

#include <emmintrin.h>

namespace vemrik {
// Included by kernel files compiled for different instruction sets: nothing
// here may be shared between them at link time (see kernel_rows.h).
namespace {

inline __m128i load8(const short* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// Eight inputs x against eight weights: the four pair sums, each >> 8.
inline __m128i dotStep(__m128i x, const short* w) { return _mm_srai_epi32(_mm_madd_epi16(x, load8(w)), 8); }

// x2: eight inputs doubled, with saturation; err in every lane.
inline void trainStep(__m128i x2, __m128i err, short* w) {
  const __m128i c = _mm_srai_epi16(_mm_adds_epi16(_mm_mulhi_epi16(x2, err), _mm_set1_epi16(1)), 1);
  __m128i* const wp = reinterpret_cast<__m128i*>(w);
  _mm_storeu_si128(wp, _mm_adds_epi16(_mm_loadu_si128(wp), c));
}

inline int horizontalSum(__m128i s) {
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4e));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xb1));
  return _mm_cvtsi128_si32(s);
}

}  // namespace
}  // namespace vemrik
