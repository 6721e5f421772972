// The mixer and its kernels. dot_product and train run over up to 800 inputs
// for each of seven weight sets on every bit, so they come in SSE2 and AVX2
// forms (8 and 16 lanes a step) besides the plain reference; the variant is
// chosen when a mixer is built, and its calls then go through one pointer.
// The mixer hands all its selected sets to one call, which in AVX2 reads each
// input vector once for four sets.
#include "core/mixer.h"

#include <algorithm>

#include "core/mixer_kernels.h"

#if defined(__GNUC__) && (defined(__x86_64__) || (defined(__i386__) && defined(__SSE2__)))
#define VEMRIK_X86_KERNELS 1
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace vemrik {
namespace {

// On x86 the reference only runs when asked for, to check or measure the
// vector kernels, so it must stay the literal scalar loop.
#if defined(VEMRIK_X86_KERNELS) && !defined(__clang__)
#define LITERAL_SCALAR __attribute__((optimize("no-tree-vectorize")))
#else
#define LITERAL_SCALAR
#endif

inline int roundUp8(int n) { return (n + 7) & ~7; }
inline int saturate16(int x) { return x < -32768 ? -32768 : x > 32767 ? 32767 : x; }

LITERAL_SCALAR int dotProductScalar(const short* t, const short* w, int n) {
  U32 sum = 0;
  for (int i = 0, end = roundUp8(n); i < end; i += 2) {
    // The pair sum wraps as the vector multiply-add does: 2 * (-32768)^2 gives INT_MIN.
    const int32_t pair = int32_t(U32(t[i] * w[i]) + U32(t[i + 1] * w[i + 1]));
    sum += U32(pair >> 8);
  }
  return int32_t(sum);
}

LITERAL_SCALAR void trainScalar(const short* t, short* w, int n, int err) {
  const int e = short(err);  // the vector kernels see err as one 16-bit lane
  for (int i = 0, end = roundUp8(n); i < end; ++i) {
    const int a = saturate16(t[i] * 2);
    const int b = (a * e) >> 16;
    const int c = saturate16(b + 1) >> 1;
    w[i] = short(saturate16(w[i] + c));
  }
}

// The k-row forms as k calls of the one-row kernel.
template <int (*Dot)(const short*, const short*, int)>
void dotEach(const short* t, const short* const* w, int k, int n, int* out) {
  for (int j = 0; j < k; ++j) out[j] = Dot(t, w[j], n);
}

template <void (*Train)(const short*, short*, int, int)>
void trainEach(const short* t, short* const* w, int k, int n, const int* err) {
  for (int j = 0; j < k; ++j) Train(t, w[j], n, err[j]);
}

#ifdef VEMRIK_X86_KERNELS

// One step of eight lanes; the AVX2 kernels use it for an odd last step.
inline __m128i dotStep(const short* t, const short* w) {
  const __m128i pairs = _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t)),
                                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(w)));
  return _mm_srai_epi32(pairs, 8);
}

inline void trainStep(const short* t, short* w, __m128i err) {
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t));
  const __m128i b = _mm_mulhi_epi16(_mm_adds_epi16(x, x), err);
  const __m128i c = _mm_srai_epi16(_mm_adds_epi16(b, _mm_set1_epi16(1)), 1);
  __m128i* wp = reinterpret_cast<__m128i*>(w);
  _mm_storeu_si128(wp, _mm_adds_epi16(_mm_loadu_si128(wp), c));
}

inline int horizontalSum(__m128i s) {
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4e));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xb1));
  return _mm_cvtsi128_si32(s);
}

int dotProductSse2(const short* t, const short* w, int n) {
  __m128i sum = _mm_setzero_si128();
  for (int i = 0, end = roundUp8(n); i < end; i += 8) sum = _mm_add_epi32(sum, dotStep(t + i, w + i));
  return horizontalSum(sum);
}

void trainSse2(const short* t, short* w, int n, int err) {
  const __m128i e = _mm_set1_epi16(short(err));
  for (int i = 0, end = roundUp8(n); i < end; i += 8) trainStep(t + i, w + i, e);
}

__attribute__((target("avx2"))) int dotProductAvx2(const short* t, const short* w, int n) {
  const int end = roundUp8(n);
  __m256i sum = _mm256_setzero_si256();
  int i = 0;
  for (; i + 16 <= end; i += 16) {
    const __m256i pairs = _mm256_madd_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(t + i)),
                                            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + i)));
    sum = _mm256_add_epi32(sum, _mm256_srai_epi32(pairs, 8));
  }
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
  if (i < end) s = _mm_add_epi32(s, dotStep(t + i, w + i));
  return horizontalSum(s);
}

__attribute__((target("avx2"))) void trainAvx2(const short* t, short* w, int n, int err) {
  const int end = roundUp8(n);
  const __m256i e = _mm256_set1_epi16(short(err));
  const __m256i one = _mm256_set1_epi16(1);
  int i = 0;
  for (; i + 16 <= end; i += 16) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t + i));
    const __m256i b = _mm256_mulhi_epi16(_mm256_adds_epi16(x, x), e);
    const __m256i c = _mm256_srai_epi16(_mm256_adds_epi16(b, one), 1);
    __m256i* wp = reinterpret_cast<__m256i*>(w + i);
    _mm256_storeu_si256(wp, _mm256_adds_epi16(_mm256_loadu_si256(wp), c));
  }
  if (i < end) trainStep(t + i, w + i, _mm256_castsi256_si128(e));
}

__attribute__((target("avx2"))) inline __m256i dotStepAvx2(__m256i x, const short* w) {
  return _mm256_srai_epi32(_mm256_madd_epi16(x, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w))), 8);
}

// x2: the inputs doubled, with saturation.
__attribute__((target("avx2"))) inline void trainStepAvx2(__m256i x2, __m256i err, short* w) {
  const __m256i c = _mm256_srai_epi16(_mm256_adds_epi16(_mm256_mulhi_epi16(x2, err), _mm256_set1_epi16(1)), 1);
  __m256i* wp = reinterpret_cast<__m256i*>(w);
  _mm256_storeu_si256(wp, _mm256_adds_epi16(_mm256_loadu_si256(wp), c));
}

// Up to four rows at a time, each with its accumulator or error in a
// register of its own, so that every input vector is loaded once for all.
template <int K>
__attribute__((target("avx2"))) void dotRowsAvx2(const short* t, const short* const* w, int n, int* out) {
  const int end = roundUp8(n);
  const short* const w0 = w[0];
  const short* const w1 = w[K > 1 ? 1 : 0];
  const short* const w2 = w[K > 2 ? 2 : 0];
  const short* const w3 = w[K > 3 ? 3 : 0];
  __m256i s0 = _mm256_setzero_si256(), s1 = s0, s2 = s0, s3 = s0;
  int i = 0;
  for (; i + 16 <= end; i += 16) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t + i));
    s0 = _mm256_add_epi32(s0, dotStepAvx2(x, w0 + i));
    if (K > 1) s1 = _mm256_add_epi32(s1, dotStepAvx2(x, w1 + i));
    if (K > 2) s2 = _mm256_add_epi32(s2, dotStepAvx2(x, w2 + i));
    if (K > 3) s3 = _mm256_add_epi32(s3, dotStepAvx2(x, w3 + i));
  }
  const __m256i sums[4] = {s0, s1, s2, s3};
  for (int j = 0; j < K; ++j) {
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(sums[j]), _mm256_extracti128_si256(sums[j], 1));
    if (i < end) s = _mm_add_epi32(s, dotStep(t + i, w[j] + i));
    out[j] = horizontalSum(s);
  }
}

template <int K>
__attribute__((target("avx2"))) void trainRowsAvx2(const short* t, short* const* w, int n, const int* err) {
  const int end = roundUp8(n);
  short* const w0 = w[0];
  short* const w1 = w[K > 1 ? 1 : 0];
  short* const w2 = w[K > 2 ? 2 : 0];
  short* const w3 = w[K > 3 ? 3 : 0];
  const __m256i e0 = _mm256_set1_epi16(short(err[0]));
  const __m256i e1 = _mm256_set1_epi16(short(err[K > 1 ? 1 : 0]));
  const __m256i e2 = _mm256_set1_epi16(short(err[K > 2 ? 2 : 0]));
  const __m256i e3 = _mm256_set1_epi16(short(err[K > 3 ? 3 : 0]));
  int i = 0;
  for (; i + 16 <= end; i += 16) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t + i));
    const __m256i x2 = _mm256_adds_epi16(x, x);
    trainStepAvx2(x2, e0, w0 + i);
    if (K > 1) trainStepAvx2(x2, e1, w1 + i);
    if (K > 2) trainStepAvx2(x2, e2, w2 + i);
    if (K > 3) trainStepAvx2(x2, e3, w3 + i);
  }
  if (i < end)
    for (int j = 0; j < K; ++j) trainStep(t + i, w[j] + i, _mm_set1_epi16(short(err[j])));
}

__attribute__((target("avx2"))) void dotProductsAvx2(const short* t, const short* const* w, int k, int n, int* out) {
  for (; k >= 4; k -= 4, w += 4, out += 4) dotRowsAvx2<4>(t, w, n, out);
  if (k == 3) dotRowsAvx2<3>(t, w, n, out);
  if (k == 2) dotRowsAvx2<2>(t, w, n, out);
  if (k == 1) dotRowsAvx2<1>(t, w, n, out);
}

__attribute__((target("avx2"))) void trainSetsAvx2(const short* t, short* const* w, int k, int n, const int* err) {
  for (; k >= 4; k -= 4, w += 4, err += 4) trainRowsAvx2<4>(t, w, n, err);
  if (k == 3) trainRowsAvx2<3>(t, w, n, err);
  if (k == 2) trainRowsAvx2<2>(t, w, n, err);
  if (k == 1) trainRowsAvx2<1>(t, w, n, err);
}

// AVX2 needs the processor's support and the system's saving of the YMM state.
bool cpuHasAvx2() {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_OSXSAVE) || !(c & bit_AVX)) return false;
  unsigned xcr0, xcr0High;
  __asm__("xgetbv" : "=a"(xcr0), "=d"(xcr0High) : "c"(0));
  if ((xcr0 & 6) != 6) return false;
  return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & bit_AVX2);
}

#endif

// Fastest last.
const MixerKernel kernels[] = {
    {"scalar", dotProductScalar, trainScalar, dotEach<dotProductScalar>, trainEach<trainScalar>},
#ifdef VEMRIK_X86_KERNELS
    {"sse2", dotProductSse2, trainSse2, dotEach<dotProductSse2>, trainEach<trainSse2>},
    {"avx2", dotProductAvx2, trainAvx2, dotProductsAvx2, trainSetsAvx2},
#endif
};
const int kernelCount = int(sizeof kernels / sizeof kernels[0]);

bool runsHere(const MixerKernel& k) {
#ifdef VEMRIK_X86_KERNELS
  return k.dot_product != dotProductAvx2 || cpuHasAvx2();
#else
  (void)k;
  return true;
#endif
}

}  // namespace

const MixerKernel* findMixerKernel(const char* name) {
  for (const MixerKernel& k : kernels)
    if (std::strcmp(k.name, name) == 0) return runsHere(k) ? &k : nullptr;
  return nullptr;
}

const MixerKernel& activeMixerKernel() {
  const char* wanted = std::getenv("VEMRIK_KERNEL");
  const MixerKernel* k = wanted ? findMixerKernel(wanted) : nullptr;
  for (int i = kernelCount - 1; !k; --i)
    if (runsHere(kernels[i])) k = &kernels[i];
  return *k;
}

Mixer::Mixer(MemoryAccount& mem, int n, int m, int s, int w)
    : inputSlots(roundUp8(n)),
      weightSets(m),
      selectMax(s),
      inputs(mem, inputSlots),
      weights(mem, inputSlots * m),
      selection(mem, s),
      selected(0),
      groupBase(0),
      added(0),
      setOutputs(mem, s),
      layer2(s > 1 ? new Mixer(mem, s, 1, 1, 32767) : nullptr),
      kernel(activeMixerKernel()) {
  if (s > maxSelected) throw Error("a mixer selects at most 8 weight sets");
  std::fill_n(weights.data(), weights.size(), short(w));
  std::fill_n(setOutputs.data(), selectMax, 2048);
}

void Mixer::update(int y) {
  short* rows[maxSelected];
  int errs[maxSelected];
  int k = 0;
  for (int i = 0; i < selected; ++i) {
    const int err = ((y << 12) - setOutputs[i]) * 7;
    if (err == 0) continue;
    rows[k] = &weights[selection[i] * inputSlots];
    errs[k++] = err;
  }
  if (k) kernel.train_sets(inputs.data(), rows, k, added, errs);
  added = groupBase = selected = 0;
  // The second layer learns from the same bit; its inputs are the first
  // layer's outputs at the last p().
  if (layer2) layer2->update(y);
}

int Mixer::p() {
  while (added & 7) inputs[added++] = 0;
  if (!layer2) return setOutputs[0] = squash(kernel.dot_product(inputs.data(), weights.data(), added) >> 8);
  const short* rows[maxSelected];
  int dots[maxSelected];
  for (int i = 0; i < selected; ++i) rows[i] = &weights[selection[i] * inputSlots];
  kernel.dot_products(inputs.data(), rows, selected, added, dots);
  for (int i = 0; i < selected; ++i) {
    setOutputs[i] = squash(dots[i] >> 5);
    layer2->add(stretch(setOutputs[i]));
  }
  layer2->set(0, 1);
  return layer2->p();
}

}  // namespace vemrik
