// SPDX-License-Identifier: GPL-3.0-or-later
// The variants of the mixer's kernels, so that tests and benchmarks can call
// and compare each one, and a caller can choose the one its mixers use.
#pragma once

#include <cstdint>

namespace vemrik {

// dot_product: the sum, in 32-bit wrap-around, of (t[2k] * w[2k] + t[2k+1] *
// w[2k+1]) >> 8 over n rounded up to a multiple of 8.
// train: w[i] += t[i] * err / 65536, rounded, in saturating 16-bit arithmetic,
// over n rounded up to a multiple of 8; |err| <= 28672.
// dot_products and train_sets do the same for k weight rows w[0..k-1] at
// once (out[j], err[j]), reading each input once for up to four rows; the
// rows must not overlap. Each variant has one body, for up to four rows, of
// which the one-row forms are the case of one.
// state_inputs, where a variant has it, is the second pass of a context
// map's bit (StateInputs::make of contextmap.h) over n contexts: it trains
// entries[i], the value of table[trained[i]], on y as trainEntry does and
// stores it there, points trained[i] at 256 i + states[i] and puts that
// entry in entries[i], writes the context's six inputs at out + 6 i as
// addContextInputs of statemap.h makes them (at bit position bp of the
// partial byte cc, from its run count and run byte, the low byte and the
// high of runs[i]), and returns how many of the states are not 0. Null:
// StateInputs' own loop.
struct MixerKernel {
  const char* name;  // "scalar", "sse2", "avx2" or "avx512"
  int (*dot_product)(const short* t, const short* w, int n);
  void (*train)(const short* t, short* w, int n, int err);
  void (*dot_products)(const short* t, const short* const* w, int k, int n, int* out);
  void (*train_sets)(const short* t, short* const* w, int k, int n, const int* err);
  int (*state_inputs)(uint32_t* table, uint32_t* trained, uint32_t* entries, const uint8_t* states,
                      const uint16_t* runs, int bp, int cc, int n, int y, short* out);
};

// The named variant, or null when this build or this processor lacks it.
const MixerKernel* findMixerKernel(const char* name);

// The fastest variant this processor runs: what a mixer uses unless its
// maker names another.
const MixerKernel& bestMixerKernel();

}  // namespace vemrik
