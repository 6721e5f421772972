// SPDX-License-Identifier: GPL-3.0-or-later
// The gated two-layer mixer that turns every model's stretched prediction of
// one bit into one probability, and its two fixed-point vector kernels.
#pragma once

#include <cstring>
#include <memory>

#include "core/mixer_kernels.h"
#include "core/primitives.h"

namespace vemrik {

// Writes inputs straight into room that a sink has set aside; a model with
// a fixed count of inputs fills it without a bound check per input.
struct InputRoom {
  short* at;
  void add(int v) { *at++ = short(v); }
};

// The room for k inputs in m, or null where m has no such room (a sink of a
// test, or too little space left).
template <class Inputs>
short* roomIn(Inputs&, int) {
  return nullptr;
}

class Mixer {
  int inputSlots;  // inputs per weight set, a multiple of 8
  [[maybe_unused]] int weightSets;  // the owner keeps its selections below it
  int selectMax;
  Array<short, 16> inputs;
  Array<short, 16> weights;  // set k starts at k * inputSlots
  Array<int> selection;
  int selected;
  int groupBase;
  int added;
  Array<int> setOutputs;  // 12-bit output of each selected set at the last p()
  std::unique_ptr<Mixer> layer2;  // null with a single selected set
  const MixerKernel& kernel;

  // update() of a second layer, whose eight inputs are the first layer's
  // outputs.
  void trainEight(int y);

 public:
  static constexpr int maxSelected = 8;
  // n inputs, m weight sets of which s (at most maxSelected) are selected
  // per bit, initial weight w; the first layer runs kernel, which every
  // variant computes alike (a caller names one with findMixerKernel to test
  // or measure it), and the second, of at most eight inputs, plain code.
  Mixer(MemoryAccount& mem, int n, int m, int s = 1, int w = 0, const MixerKernel& kernel = bestMixerKernel());
  Mixer(const Mixer&) = delete;
  Mixer& operator=(const Mixer&) = delete;

  // Inputs beyond the slots are dropped: some models can offer more inputs
  // than their mixer holds, and the data must not be able to write past them.
  void add(int x) {
    if (added < inputSlots) inputs[added++] = short(x);
  }
  // Appends n collected inputs, with the same bound.
  void add(const short* x, int n) {
    if (n > inputSlots - added) n = inputSlots - added;
    std::memcpy(&inputs[added], x, size_t(n) * sizeof(short));
    added += n;
  }
  // Room for k more inputs, to be written through the pointer; null when
  // they would not all fit.
  short* room(int k) {
    if (k > inputSlots - added) return nullptr;
    short* const at = &inputs[added];
    added += k;
    return at;
  }
  void set(int cx, int range) {
    selection[selected++] = groupBase + cx;
    groupBase += range;
  }
  // k calls of set() in one, which keeps the counts out of memory between
  // the selections.
  void set(const int* cx, const int* range, int k) {
    int* const at = &selection[selected];
    int base = groupBase;
    for (int i = 0; i < k; ++i) {
      at[i] = base + cx[i];
      base += range[i];
    }
    selected += k;
    groupBase = base;
  }
  int p();
  // Trains the sets of the last p() on bit y.
  void update(int y);

  // Asks for the weights of the first n inputs in the k sets that a coming
  // bit will select: set i is cx[i] in a group of range[i], as set() takes
  // them.
  VEMRIK_PREFETCH void prefetch(const U16* cx, const U16* range, int k, int n) const {
    int base = 0;
    for (int i = 0; i < k; ++i) {
      const char* row = reinterpret_cast<const char*>(weightSet(base + cx[i]));
      for (int b = 0; b < 2 * n + 63; b += 64) __builtin_prefetch(row + b);
      base += range[i];
    }
  }

  int output(int i) const { return setOutputs[i]; }
  const short* weightSet(int k) const { return &weights[k * inputSlots]; }

 private:
  short* selectedRows[maxSelected];  // the selected sets' rows, found by p() for update()
};

inline short* roomIn(Mixer& m, int k) { return m.room(k); }

}  // namespace vemrik
