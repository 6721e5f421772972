// The variants of the mixer's kernels, so that tests and benchmarks can call
// and compare each one; the mixer itself uses the one chosen at start-up.
#pragma once

namespace vemrik {

// dot_product: the sum, in 32-bit wrap-around, of (t[2k] * w[2k] + t[2k+1] *
// w[2k+1]) >> 8 over n rounded up to a multiple of 8.
// train: w[i] += t[i] * err / 65536, rounded, in saturating 16-bit arithmetic,
// over n rounded up to a multiple of 8; |err| <= 28672.
// dot_products and train_sets do the same for k weight rows w[0..k-1] at
// once (out[j], err[j]), reading each input once for up to four rows; the
// rows must not overlap.
struct MixerKernel {
  const char* name;  // "scalar", "sse2" or "avx2"
  int (*dot_product)(const short* t, const short* w, int n);
  void (*train)(const short* t, short* w, int n, int err);
  void (*dot_products)(const short* t, const short* const* w, int k, int n, int* out);
  void (*train_sets)(const short* t, short* const* w, int k, int n, const int* err);
};

// The named variant, or null when this build or this processor lacks it.
const MixerKernel* findMixerKernel(const char* name);

// The variant a new mixer uses: the one the environment variable
// VEMRIK_KERNEL names, otherwise the fastest this processor has.
const MixerKernel& activeMixerKernel();

}  // namespace vemrik
