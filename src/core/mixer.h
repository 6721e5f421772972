// The gated two-layer mixer that turns every model's stretched prediction of
// one bit into one probability, and its two fixed-point vector kernels.
#pragma once

#include "core/primitives.h"

// The sum, in 32-bit wrap-around, of (t[2k] * w[2k] + t[2k+1] * w[2k+1]) >> 8
// over n rounded up to a multiple of 8.
int dot_product(const short* t, const short* w, int n);
// w[i] += t[i] * err / 65536, rounded, in saturating 16-bit arithmetic, over n
// rounded up to a multiple of 8; |err| <= 28672.
void train(const short* t, short* w, int n, int err);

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
  Mixer* layer2;          // owned; null with a single selected set

 public:
  Mixer(int n, int m, int s = 1, int w = 0);
  ~Mixer();
  Mixer(const Mixer&) = delete;
  Mixer& operator=(const Mixer&) = delete;

  // Inputs beyond the slots are dropped: some models can offer more inputs
  // than their mixer holds, and the data must not be able to write past them.
  void add(int x) {
    if (added < inputSlots) inputs[added++] = short(x);
  }
  void set(int cx, int range) {
    selection[selected++] = groupBase + cx;
    groupBase += range;
  }
  int p();
  void update();

  int output(int i) const { return setOutputs[i]; }
  const short* weightSet(int k) const { return &weights[k * inputSlots]; }
};
