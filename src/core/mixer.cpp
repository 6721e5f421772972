// The mixer and its kernels. dot_product and train run over up to 800 inputs
// for each of seven weight sets on every bit, so they come in SSE2 and AVX2
// forms (8 and 16 lanes a step) besides the plain reference; the variant is
// chosen when a mixer is built, and its calls then go through one pointer.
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
    {"scalar", dotProductScalar, trainScalar},
#ifdef VEMRIK_X86_KERNELS
    {"sse2", dotProductSse2, trainSse2},
    {"avx2", dotProductAvx2, trainAvx2},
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
  std::fill_n(weights.data(), weights.size(), short(w));
  std::fill_n(setOutputs.data(), selectMax, 2048);
}

void Mixer::update(int y) {
  for (int i = 0; i < selected; ++i) {
    const int err = ((y << 12) - setOutputs[i]) * 7;
    if (err != 0) kernel.train(inputs.data(), &weights[selection[i] * inputSlots], added, err);
  }
  added = groupBase = selected = 0;
  // The second layer learns from the same bit; its inputs are the first
  // layer's outputs at the last p().
  if (layer2) layer2->update(y);
}

int Mixer::p() {
  while (added & 7) inputs[added++] = 0;
  if (!layer2) return setOutputs[0] = squash(kernel.dot_product(inputs.data(), weights.data(), added) >> 8);
  for (int i = 0; i < selected; ++i) {
    setOutputs[i] = squash(kernel.dot_product(inputs.data(), &weights[selection[i] * inputSlots], added) >> 5);
    layer2->add(stretch(setOutputs[i]));
  }
  layer2->set(0, 1);
  return layer2->p();
}

}  // namespace vemrik
