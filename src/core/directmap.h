// SPDX-License-Identifier: GPL-3.0-or-later
// Two light maps with one input per bit: DirectContextMap, a row of 256
// 16-bit probabilities per small context indexed by the partial byte, and
// RunMap, the last byte that followed a hashed context and its run length.
// Fast because each costs one table access per bit and no per-bit hashing.
#pragma once

#include "core/contextmap.h"
#include "core/mixer.h"
#include "core/primitives.h"
#include "core/stream.h"

namespace vemrik {

class DirectContextMap {
  Array<U16> table;
  int rowBase = 0;
  U16* current;

 public:
  // n entries, a multiple of 256.
  DirectContextMap(MemoryAccount& mem, int n);

  // Selects the row of context cx for the coming byte; only the low bits of
  // cx that index a row count.
  void set(U32 cx) {
    rowBase = int((cx << 8) & U32(table.size() - 256));
    __builtin_prefetch(&table[rowBase]);  // the line of bits 0-4
  }

  // After the input of bit 4, 5 or 6, asks for the line of the next bit's
  // two candidate entries: bits 5-7 each use a line of their own.
  VEMRIK_PREFETCH void prefetchNext(const Stream& s) const {
    if (s.bpos >= 4 && s.bpos < 7) __builtin_prefetch(&table[rowBase + 2 * s.c0]);
  }

  // Asks for the entry of the bit four ahead: at bits 0-3 the 16 entries of
  // this row that bit 4-7 chooses from, one line; at bit 4 the first line of
  // the row of context next, which serves bits 0-3 of the next byte. A row
  // has often left the cache since the byte that used it last.
  VEMRIK_PREFETCH void prefetchAhead(const Stream& s, U32 next) const {
    if (s.bpos < 4)
      __builtin_prefetch(&table[rowBase + (s.c0 << 4)]);
    else if (s.bpos == 4)
      __builtin_prefetch(&table[int((next << 8) & U32(table.size() - 256))]);
  }

  // Learns y in the entry used last at rate 1/128, rounded, and returns the
  // stretched probability of the entry for c0.
  int input(const Stream& s) {
    const int e = *current;
    *current = U16(e + (((s.y << 16) - e + 64) >> 7));
    current = &table[rowBase + s.c0];
    return stretch(*current >> 4);
  }

  template <class Inputs>
  void mix(const Stream& s, Inputs& m) {
    m.add(input(s));
  }
};

class RunMap {
  BH<4> table;
  U8* current;  // run count, then run byte, of the context selected at bit 0

 public:
  // A map of m bytes.
  RunMap(MemoryAccount& mem, int m);

  // Records the byte just completed, c1, for the previous context and
  // selects the element of context hash cx.
  void set(U32 cx, int c1);
  // Asks for the element of context hash cx.
  VEMRIK_PREFETCH void prefetch(U32 cx) const { table.prefetch(cx); }

  // Predicts the run byte while the bits so far agree with it, more strongly
  // the longer the run; 0 otherwise.
  int input(const Stream& s) const {
    const int rc = current[0], rb = current[1];
    if (((rb + 256) >> (8 - s.bpos)) != s.c0) return 0;
    const int strength = ilog(U16(rc + 1)) * 8;
    return (rb >> (7 - s.bpos) & 1) ? strength : -strength;
  }

  template <class Inputs>
  void mix(const Stream& s, Inputs& m) {
    m.add(input(s));
  }
};

}  // namespace vemrik
