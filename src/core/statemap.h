// SPDX-License-Identifier: GPL-3.0-or-later
// Bit-history states and the adaptive maps that turn a state, or a probability
// in a small context, into a 12-bit probability. Every map learns lazily: a
// call first trains the entry chosen by the previous call on y, then predicts.
// Fast because an entry packs probability and count into one 32-bit word, so
// one load and one store serve both the prediction and its learning rate.
#pragma once

#include "core/primitives.h"

namespace vemrik {

// Row s: next state after a 0, next state after a 1, the number of 0s and the
// number of 1s state s stands for. Rows 253..255 are unused.
extern const U8 State_table[256][4];

// Trains a packed entry (22-bit probability over a 10-bit count) on y: the
// probability moves dt[count]/8192 of the way to the bit, and the count rises
// until it saturates at limit. The product is taken modulo 2^32 so that it
// matches two's-complement arithmetic without relying on signed overflow.
inline void trainEntry(U32& e, int y, int limit) {
  const int n = int(e & 1023);
  const int q = int(e >> 10);
  if (n < limit)
    ++e;
  else
    e = (e & 0xfffffc00) | U32(limit);
  e += (U32(((y << 22) - q) >> 3) * U32(dt(n))) & 0xfffffc00;
}

// One adaptive probability per context, 256 contexts by default (one per
// bit-history state).
class StateMap {
  int entries;
  int cxt = 0;
  Array<U32> t;

 public:
  explicit StateMap(MemoryAccount& mem, int n = 256);
  // Learns y in the entry used last, then predicts for context cx.
  int p(int y, int cx, int limit = 1023) {
    trainEntry(t[cxt], y, limit);
    cxt = cx;
    return int(t[cx] >> 20);
  }
};

// Refines a probability in a context by interpolating between 24 buckets over
// the stretched domain; only the nearer bucket learns, at a count-based rate.
class APM {
  int entries;
  int cxt = 0;
  Array<U32> t;

 public:
  APM(MemoryAccount& mem, int n);
  int refine(int y, int pr, int cx, int limit = 1023) {
    trainEntry(t[cxt], y, limit);
    const int s = (stretch(pr) + 2048) * 23;
    const int w = s & 4095;
    const int b = 24 * cx + (s >> 12);
    cxt = b + (w >> 11);
    return int(((t[b] >> 13) * U32(4096 - w) + (t[b + 1] >> 13) * U32(w)) >> 19);
  }
};

// Refines a probability in a context through 33 buckets of 16-bit
// probabilities; both interpolated buckets learn at the fixed rate 2^-rate.
class APM1 {
  int index = 0;
  int contexts;
  Array<U16> t;

 public:
  APM1(MemoryAccount& mem, int n);
  // The 33 buckets of context cx span at most two cache lines; fetching them
  // while the models run hides most of the miss.
  VEMRIK_PREFETCH void prefetch(int cx) const {
    const U16* row = &t[33 * cx];
    __builtin_prefetch(row);
    __builtin_prefetch(row + 32);
  }
  int refine(int y, int pr, int cx, int rate = 7) {
    // A 1 aims slightly above 65535 so that the step rounds up to the top
    // without ever passing it; a 0 aims at 0.
    const int g = (y << 16) + (y << rate) - y - y;
    t[index] = U16(t[index] + ((g - t[index]) >> rate));
    t[index + 1] = U16(t[index + 1] + ((g - t[index + 1]) >> rate));
    const int s = stretch(pr);
    const int w = s & 127;
    index = ((s + 2048) >> 7) + 33 * cx;
    return (t[index] * (128 - w) + t[index + 1] * w) >> 11;
  }
};

}  // namespace vemrik
