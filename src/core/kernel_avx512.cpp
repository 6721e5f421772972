// SPDX-License-Identifier: GPL-3.0-or-later
// The AVX-512 kernels: the mixer's, 32 lanes a step with a masked last step,
// and the second pass of a context map's bit, sixteen contexts a step. The
// file is compiled for AVX-512 (F and BW) and only called where the
// processor and the system run it, so it holds the kernels and nothing else
// that might run first.
#include <immintrin.h>

#include "core/kernel_rows.h"
#include "core/primitives.h"
#include "core/statemap.h"

// GCC 12 takes the undefined vectors its AVX-512 intrinsics start from for
// uninitialised values where they are inlined; the warning is about its
// headers, not this code.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace vemrik {
namespace {

// The first left 16-bit lanes of a step, all or none past the ends.
inline __mmask32 tailLanes(int left) {
  return left >= 32 ? ~__mmask32(0) : left <= 0 ? __mmask32(0) : (__mmask32(1) << left) - 1;
}

inline __m512i dotStep(const short* t, const short* w, __mmask32 k) {
  return _mm512_srai_epi32(_mm512_madd_epi16(_mm512_maskz_loadu_epi16(k, t), _mm512_maskz_loadu_epi16(k, w)), 8);
}

inline void trainStep(__m512i x2, __m512i err, short* w, __mmask32 k) {
  const __m512i c = _mm512_srai_epi16(_mm512_adds_epi16(_mm512_mulhi_epi16(x2, err), _mm512_set1_epi16(1)), 1);
  _mm512_mask_storeu_epi16(w, k, _mm512_adds_epi16(_mm512_maskz_loadu_epi16(k, w), c));
}

// The sum of the sixteen lanes, wrapping as the lanes do (the compiler's
// reduction adds them as signed ints, whose overflow is undefined).
inline int sumOf(__m512i s) {
  const __m256i h = _mm256_add_epi32(_mm512_castsi512_si256(s), _mm512_extracti64x4_epi64(s, 1));
  __m128i q = _mm_add_epi32(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1));
  q = _mm_add_epi32(q, _mm_shuffle_epi32(q, 0x4e));
  q = _mm_add_epi32(q, _mm_shuffle_epi32(q, 0xb1));
  return _mm_cvtsi128_si32(q);
}

// The sums of the lanes of a, b, c and d, in that order, wrapping as the
// lanes do: the four reductions share their steps, each of which halves the
// lanes of two vectors at once.
inline __m128i sumsOf(__m512i a, __m512i b, __m512i c, __m512i d) {
  const __m512i ab = _mm512_add_epi32(_mm512_unpacklo_epi32(a, b), _mm512_unpackhi_epi32(a, b));
  const __m512i cd = _mm512_add_epi32(_mm512_unpacklo_epi32(c, d), _mm512_unpackhi_epi32(c, d));
  const __m512i abcd = _mm512_add_epi32(_mm512_unpacklo_epi64(ab, cd), _mm512_unpackhi_epi64(ab, cd));
  const __m256i h = _mm256_add_epi32(_mm512_castsi512_si256(abcd), _mm512_extracti64x4_epi64(abcd, 1));
  return _mm_add_epi32(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1));
}

struct Avx512Body {
  template <int K>
  static void dot(const short* t, const short* const* w, int n, int* out) {
    const int end = roundUp8(n);
    const short* const w0 = w[0];
    const short* const w1 = rowOf<K>(w, 1);
    const short* const w2 = rowOf<K>(w, 2);
    const short* const w3 = rowOf<K>(w, 3);
    __m512i s0 = _mm512_setzero_si512(), s1 = s0, s2 = s0, s3 = s0;
    for (int i = 0; i < end; i += 32) {
      const __mmask32 k = tailLanes(end - i);
      s0 = _mm512_add_epi32(s0, dotStep(t + i, w0 + i, k));
      if (K > 1) s1 = _mm512_add_epi32(s1, dotStep(t + i, w1 + i, k));
      if (K > 2) s2 = _mm512_add_epi32(s2, dotStep(t + i, w2 + i, k));
      if (K > 3) s3 = _mm512_add_epi32(s3, dotStep(t + i, w3 + i, k));
    }
    if (K == 1) {
      out[0] = sumOf(s0);
    } else {
      // One plain store a sum: the caller reads them back at once, and a
      // masked store cannot forward its data to those loads.
      const __m128i sums = sumsOf(s0, s1, s2, s3);
      out[0] = _mm_cvtsi128_si32(sums);
      out[1] = _mm_extract_epi32(sums, 1);
      if (K > 2) out[2] = _mm_extract_epi32(sums, 2);
      if (K > 3) out[3] = _mm_extract_epi32(sums, 3);
    }
  }

  template <int K>
  static void train(const short* t, short* const* w, int n, const int* err) {
    const int end = roundUp8(n);
    short* const w0 = w[0];
    short* const w1 = rowOf<K>(w, 1);
    short* const w2 = rowOf<K>(w, 2);
    short* const w3 = rowOf<K>(w, 3);
    const __m512i e0 = _mm512_set1_epi16(short(err[0]));
    const __m512i e1 = _mm512_set1_epi16(short(rowOf<K>(err, 1)));
    const __m512i e2 = _mm512_set1_epi16(short(rowOf<K>(err, 2)));
    const __m512i e3 = _mm512_set1_epi16(short(rowOf<K>(err, 3)));
    for (int i = 0; i < end; i += 32) {
      const __mmask32 k = tailLanes(end - i);
      const __m512i x = _mm512_maskz_loadu_epi16(k, t + i);
      const __m512i x2 = _mm512_adds_epi16(x, x);
      trainStep(x2, e0, w0 + i, k);
      if (K > 1) trainStep(x2, e1, w1 + i, k);
      if (K > 2) trainStep(x2, e2, w2 + i, k);
      if (K > 3) trainStep(x2, e3, w3 + i, k);
    }
  }
};

// Where the six inputs of sixteen contexts go: word w of the 96 is input
// w % 6 of context w / 6. The inputs arrive in three vectors of two 16-word
// halves (run and stretch, odds and signed stretch, the two confidence
// inputs); vector o of the output takes input f of context c from half f of
// them, first from the first two vectors, then from the third.
struct Interleave {
  short first[3][32] = {};
  short second[3][32] = {};
  constexpr Interleave() {
    for (int o = 0; o < 3; ++o)
      for (int j = 0; j < 32; ++j) {
        const int w = 32 * o + j, c = w / 6, f = w % 6;
        const int half = (f & 1) * 16 + c;
        first[o][j] = short(f < 4 ? (f >> 1) * 32 + half : 0);
        second[o][j] = short(f < 4 ? j : 32 + half);
      }
  }
};
alignas(64) constexpr Interleave interleave{};

inline __m512i loadIndex(const short* p) { return _mm512_load_si512(p); }

// trainEntry of statemap.h on sixteen entries at once, limit 1023.
inline __m512i trained(__m512i e, __m512i target) {
  const __m512i low = _mm512_set1_epi32(1023);
  const __m512i n = _mm512_and_si512(e, low);
  const __m512i q = _mm512_srli_epi32(e, 10);
  const __m512i counted = _mm512_mask_add_epi32(_mm512_or_si512(e, low), _mm512_cmplt_epi32_mask(n, low), e,
                                                _mm512_set1_epi32(1));
  // dt(n) = 16384 / (2n + 3): the quotient of floats, cut to a whole
  // number, is exact for every count up to 1023, and quicker than a read.
  const __m512i rate = _mm512_cvttps_epi32(
      _mm512_div_ps(_mm512_set1_ps(16384), _mm512_cvtepi32_ps(_mm512_add_epi32(_mm512_add_epi32(n, n), _mm512_set1_epi32(3)))));
  const __m512i step = _mm512_mullo_epi32(_mm512_srai_epi32(_mm512_sub_epi32(target, q), 3), rate);
  return _mm512_add_epi32(counted, _mm512_and_si512(step, _mm512_set1_epi32(int(0xfffffc00))));
}

// Gathers and scatters of sixteen 32-bit lanes, or of the low eight where
// half: a step of eight or fewer contexts takes half the time on them.
inline __m512i gathered(__m512i index, const void* base, __mmask16 k, bool half) {
  if (half)
    return _mm512_zextsi256_si512(
        _mm256_mmask_i32gather_epi32(_mm256_setzero_si256(), __mmask8(k), _mm512_castsi512_si256(index), base, 4));
  return _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), k, index, base, 4);
}
inline void scattered(void* base, __mmask16 k, __m512i index, __m512i v, bool half) {
  if (half)
    _mm256_mask_i32scatter_epi32(base, __mmask8(k), _mm512_castsi512_si256(index), _mm512_castsi512_si256(v), 4);
  else
    _mm512_mask_i32scatter_epi32(base, k, index, v, 4);
}

// stretch(p) >> 2 for sixteen 12-bit p: the table's words are read in
// pairs, so that no read passes its end.
inline __m512i stretched(__m512i p, bool half) {
  const __m512i pairs = gathered(_mm512_srli_epi32(p, 1), detail::stretchTable.t, 0xffff, half);
  const __m512i word = _mm512_srlv_epi32(pairs, _mm512_slli_epi32(_mm512_and_si512(p, _mm512_set1_epi32(1)), 4));
  return _mm512_srai_epi32(_mm512_slli_epi32(word, 16), 18);
}

inline __m512i halves(__m512i a, __m512i b) {
  return _mm512_inserti64x4(_mm512_castsi256_si512(_mm512_cvtepi32_epi16(a)), _mm512_cvtepi32_epi16(b), 1);
}

// stateUnseen of statemap.h for every bit-history state, two bits a state,
// sixteen states a word: one register holds them all, so a permutation and
// a shift find them for sixteen contexts where a gather would be slower.
struct StateZeros {
  uint32_t words[16] = {};
  constexpr StateZeros() {
    for (int s = 0; s < 256; ++s)
      words[s >> 4] |= uint32_t(stateUnseen(s)) << (2 * (s & 15));
  }
};
constexpr StateZeros stateZeros{};

// The weights of the run counts, 64 to a pair of registers.
struct RunStrengths {
  alignas(64) short t[256] = {};
  constexpr RunStrengths() {
    for (int rc = 0; rc < 256; ++rc) t[rc] = short(runStrength(rc));
  }
};
constexpr RunStrengths runStrengths{};

// runInput of statemap.h for sixteen contexts, from their run counts and
// run bytes (the low and high byte of each lane's word). The weights come
// from four permutations of 64 words each (a gather of sixteen costs more):
// each lane's low word indexes, its high word reads word 0, which the mask
// at the end drops.
inline __m512i runInputs(__m512i runs, __m128i below, __m128i down, __m512i cc) {
  const __m512i rc = _mm512_and_si512(runs, _mm512_set1_epi32(255));
  const __m512i rb = _mm512_srli_epi32(runs, 8);
  const short* const t = runStrengths.t;
  __m512i quarter[4];
  for (int q = 0; q < 4; ++q)
    quarter[q] = _mm512_permutex2var_epi16(_mm512_load_si512(t + 64 * q), rc, _mm512_load_si512(t + 64 * q + 32));
  const __mmask16 odd = _mm512_test_epi32_mask(rc, _mm512_set1_epi32(64));
  const __mmask16 upper = _mm512_test_epi32_mask(rc, _mm512_set1_epi32(128));
  const __m512i strength = _mm512_and_si512(
      _mm512_mask_blend_epi32(upper, _mm512_mask_blend_epi32(odd, quarter[0], quarter[1]),
                              _mm512_mask_blend_epi32(odd, quarter[2], quarter[3])),
      _mm512_set1_epi32(0xffff));
  const __mmask16 agrees = _mm512_cmpeq_epi32_mask(_mm512_srl_epi32(_mm512_add_epi32(rb, _mm512_set1_epi32(256)), below), cc);
  const __mmask16 one = _mm512_test_epi32_mask(_mm512_srl_epi32(rb, down), _mm512_set1_epi32(1));
  return _mm512_maskz_mov_epi32(agrees, _mm512_mask_sub_epi32(strength, ~one, _mm512_setzero_si512(), strength));
}

int stateInputs(uint32_t* table, uint32_t* trainedAt, uint32_t* entries, const uint8_t* states, const uint16_t* runs,
                int bp, int cc, int n, int y, short* out) {
  const __m128i below = _mm_cvtsi32_si128(8 - bp);
  const __m128i down = _mm_cvtsi32_si128(7 - bp);
  const __m512i partial = _mm512_set1_epi32(cc);
  const __m512i target = _mm512_set1_epi32(y << 22);
  const __m512i lanes = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m512i zero = _mm512_setzero_si512();
  const __m512i max = _mm512_set1_epi32(255);
  const __m512i zeroWords = _mm512_loadu_si512(stateZeros.words);
  int result = 0;
  for (int i = 0; i < n; i += 16, out += 96) {
    const int here = n - i < 16 ? n - i : 16;
    const __mmask16 k = __mmask16((1u << here) - 1);
    // The new entries are read before the trained ones are stored, so that
    // the read need not wait for the stores; a context whose entry is the
    // one it trains takes the trained value. Each context has a row of its
    // own, so no two lanes meet.
    const __m512i s = _mm512_cvtepu8_epi32(_mm_maskz_loadu_epi8(k, states + i));
    const __m512i index = _mm512_add_epi32(_mm512_slli_epi32(_mm512_add_epi32(lanes, _mm512_set1_epi32(i)), 8), s);
    const bool half = here <= 8;
    const __m512i fresh = gathered(index, table, k, half);
    const __m512i at = _mm512_maskz_loadu_epi32(k, trainedAt + i);
    const __m512i learnt = trained(_mm512_maskz_loadu_epi32(k, entries + i), target);
    const __m512i entry = _mm512_mask_mov_epi32(fresh, _mm512_cmpeq_epi32_mask(index, at), learnt);
    scattered(table, k, at, learnt, half);
    _mm512_mask_storeu_epi32(trainedAt + i, k, index);
    _mm512_mask_storeu_epi32(entries + i, k, entry);
    result += __builtin_popcount(_mm512_mask_cmpneq_epi32_mask(k, s, zero));

    // addStateInputs of statemap.h.
    const __m512i p = _mm512_srli_epi32(entry, 20);
    const __m512i st = stretched(p, half);
    const __m512i q = _mm512_srli_epi32(p, 4);
    const __m512i zeros = _mm512_srlv_epi32(_mm512_permutexvar_epi32(_mm512_srli_epi32(s, 4), zeroWords),
                                            _mm512_slli_epi32(_mm512_and_si512(s, _mm512_set1_epi32(15)), 1));
    const __mmask16 z0 = _mm512_test_epi32_mask(zeros, _mm512_set1_epi32(1));
    const __mmask16 z1 = _mm512_test_epi32_mask(zeros, _mm512_set1_epi32(2));
    const __m512i odds = _mm512_sub_epi32(_mm512_add_epi32(q, q), max);
    const __m512i signedSt = _mm512_mask_sub_epi32(_mm512_maskz_mov_epi32(z0 & ~z1, st), z1 & ~z0, zero, st);
    const __m512i against = _mm512_sub_epi32(max, q);
    const __m512i sure0 = _mm512_sub_epi32(_mm512_maskz_mov_epi32(z0, q), _mm512_maskz_mov_epi32(z1, against));
    const __m512i sure1 = _mm512_sub_epi32(_mm512_maskz_mov_epi32(z1, q), _mm512_maskz_mov_epi32(z0, against));
    const __m512i run = runInputs(_mm512_cvtepu16_epi32(_mm256_maskz_loadu_epi16(k, runs + i)), below, down, partial);

    const __m512i a = halves(run, st), b = halves(odds, signedSt), c = halves(sure0, sure1);
    for (int o = 0; o < 3; ++o) {
      const __m512i ab = _mm512_permutex2var_epi16(a, loadIndex(interleave.first[o]), b);
      const __m512i v = _mm512_permutex2var_epi16(ab, loadIndex(interleave.second[o]), c);
      _mm512_mask_storeu_epi16(out + 32 * o, tailLanes(6 * here - 32 * o), v);
    }
  }
  return result;
}

}  // namespace

// constexpr: the table is laid out by the compiler, and no code of this
// file runs before the mixer has checked for AVX-512.
extern constexpr MixerKernel avx512MixerKernel = KernelForms<Avx512Body>::kernel("avx512", stateInputs);

}  // namespace vemrik
