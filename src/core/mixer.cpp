// SPDX-License-Identifier: GPL-3.0-or-later
// The mixer, and the choice of its kernels. dot_product and train run over
// up to 800 inputs for each of seven weight sets on every bit, so they come
// in SSE2, AVX2 and AVX-512 forms (8, 16 and 32 lanes a step) besides the
// plain reference, each in a file of its own; a mixer takes its variant when
// it is built, and its calls then go through one pointer. The mixer hands
// all its selected sets to one call, which reads each input once for four
// sets. The context maps of a run take the same variant for their second
// pass.
#include "core/mixer.h"

#include <algorithm>
#include <cstring>

#include "core/os.h"

namespace vemrik {

// Each in a file compiled for its instruction set.
extern const MixerKernel scalarMixerKernel;
#if defined(VEMRIK_X86)
extern const MixerKernel sse2MixerKernel, avx2MixerKernel, avx512MixerKernel;
#endif

namespace {

inline int saturate16(int x) { return x < -32768 ? -32768 : x > 32767 ? 32767 : x; }

// Fastest last.
const MixerKernel* const kernels[] = {
    &scalarMixerKernel,
#if defined(VEMRIK_X86)
    &sse2MixerKernel,
    &avx2MixerKernel,
    &avx512MixerKernel,
#endif
};
const int kernelCount = int(sizeof kernels / sizeof kernels[0]);

bool runsHere(const MixerKernel& k) {
#if defined(VEMRIK_X86)
  if (&k == &avx512MixerKernel) return os::avx512Usable();
  return &k != &avx2MixerKernel || os::avx2Usable();
#else
  (void)k;
  return true;
#endif
}

}  // namespace

const MixerKernel* findMixerKernel(const char* name) {
  for (const MixerKernel* k : kernels)
    if (std::strcmp(k->name, name) == 0) return runsHere(*k) ? k : nullptr;
  return nullptr;
}

const MixerKernel& bestMixerKernel() {
  int i = kernelCount - 1;
  while (!runsHere(*kernels[i])) --i;  // the reference runs everywhere
  return *kernels[i];
}

Mixer::Mixer(MemoryAccount& mem, int n, int m, int s, int w, const MixerKernel& kernel)
    : inputSlots((n + 7) & ~7),
      weightSets(m),
      selectMax(s),
      inputs(mem, inputSlots),
      weights(mem, inputSlots * m),
      selection(mem, s),
      selected(0),
      groupBase(0),
      added(0),
      setOutputs(mem, s),
      layer2(s > 1 ? new Mixer(mem, s, 1, 1, 32767, kernel) : nullptr),
      kernel(kernel) {
  if (s > maxSelected) throw Error(ErrorKind::usage, "a mixer selects at most 8 weight sets");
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
    rows[k] = selectedRows[i];
    errs[k++] = err;
  }
  if (k) kernel.train_sets(inputs.data(), rows, k, added, errs);
  added = groupBase = selected = 0;
  // The second layer learns from the same bit; its inputs are the first
  // layer's outputs at the last p().
  if (layer2) layer2->trainEight(y);
}

// The inputs are stretched probabilities, within +-2047, so of the kernels'
// saturating steps only the last can saturate here. The inputs and weights
// are copied out first: the compiler cannot know that the two arrays never
// overlap, and would otherwise work them one by one.
void Mixer::trainEight(int y) {
  const int err = ((y << 12) - setOutputs[0]) * 7;
  if (err == 0) return;
  short x[8], w[8];
  std::memcpy(x, inputs.data(), sizeof x);
  std::memcpy(w, weights.data(), sizeof w);
  // Twice an input and err (at most 28672) both fit in 16 bits, so the
  // compiler can multiply eight at once.
  const short e = short(err);
  for (int i = 0; i < 8; ++i) {
    const short x2 = short(x[i] * 2);
    w[i] = short(saturate16(w[i] + ((((x2 * e) >> 16) + 1) >> 1)));
  }
  std::memcpy(weights.data(), w, sizeof w);
}

int Mixer::p() {
  // Zeros up to the next multiple of 8: eight at once where they fit, a
  // store that reads nothing the models have just written.
  if (added & 7) {
    if (added + 8 <= inputSlots) {
      const short zeros[8] = {};
      std::memcpy(&inputs[added], zeros, sizeof zeros);
      added = (added + 7) & ~7;
    } else {
      while (added & 7) inputs[added++] = 0;
    }
  }
  const int n = selected;
  for (int i = 0; i < n; ++i) selectedRows[i] = &weights[selection[i] * inputSlots];
  if (!layer2) {
    const short* const row = n ? selectedRows[0] : weights.data();
    return setOutputs[0] = squash(kernel.dot_product(inputs.data(), row, added) >> 8);
  }
  int dots[maxSelected];
  kernel.dot_products(inputs.data(), selectedRows, n, added, dots);
  // The second layer's eight weights in plain code, as the kernels compute
  // them (a call and a vector's loads and sums would cost more than the
  // work), on the first layer's outputs as they are made: they reach the
  // second layer's inputs only for its training.
  short* const in = layer2->inputs.data();
  const short* const w = layer2->weights.data();
  int sum = 0;
  for (int i = 0; i < 8; i += 2) {
    const int a = i < n ? stretch(setOutputs[i] = squash(dots[i] >> 5)) : 0;
    const int b = i + 1 < n ? stretch(setOutputs[i + 1] = squash(dots[i + 1] >> 5)) : 0;
    in[i] = short(a);
    in[i + 1] = short(b);
    sum += (a * w[i] + b * w[i + 1]) >> 8;
  }
  return layer2->setOutputs[0] = squash(sum >> 8);
}

}  // namespace vemrik
