// The variants of the mixer's kernels, so that tests and benchmarks can call
// and compare each one; the mixer itself uses the one chosen at start-up.
#pragma once

struct MixerKernel {
  const char* name;  // "scalar", "sse2" or "avx2"
  int (*dot_product)(const short* t, const short* w, int n);
  void (*train)(const short* t, short* w, int n, int err);
};

// The named variant, or null when this build or this processor lacks it.
const MixerKernel* findMixerKernel(const char* name);

// The variant dot_product and train use: the environment variable
// VEMRIK_KERNEL, read once, names it; otherwise the fastest this processor has.
const MixerKernel& activeMixerKernel();
