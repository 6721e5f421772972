// SPDX-License-Identifier: GPL-3.0-or-later
// Helpers for testing a model's per-byte contexts on their own: a stand-in
// context map that records the contexts, a small history of bytes in a
// stream of its own, and a check of the inputs a real context map adds at
// every bit.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <vector>

#include "core/contextmap.h"
#include "core/primitives.h"
#include "core/stream.h"

namespace vemrik {
namespace harness {

// Stands in for a context map: keeps the contexts it is given.
struct Contexts {
  std::vector<U32> v;
  void set(U32 cx) { v.push_back(cx); }
};

// Records the inputs a model adds.
struct Inputs {
  std::vector<int> v;
  void add(int x) { v.push_back(x); }
};

// Counts the inputs a context map adds.
struct Count {
  int n = 0;
  void add(int) { ++n; }
};

// A run of its own: the memory account, the random sequence and a stream of
// 2^16 bytes that starts at position 0 with 16 zero bytes and then the given
// bytes, oldest first, so that every test sees the same earlier bytes.
struct History {
  MemoryAccount mem;
  Random rnd;
  vemrik::History s{mem, 1 << 16};

  explicit History(std::initializer_list<int> bytes = {}) {
    for (int i = 0; i < 16; ++i) push(0);
    for (int c : bytes) push(c);
  }
  // The stream state after byte c has been completed.
  void push(int c) { s.pushByte(c); }
};

// Codes the given bytes through a map of the given number of contexts,
// setting them at each byte boundary, and checks the inputs of every bit.
inline void expectInputsPerBit(int contexts, const std::function<void(const Stream&, ContextMap&)>& setContexts,
                               std::initializer_list<int> bytes, int expected) {
  History h;
  ContextMap cm(h.mem, h.rnd, 1 << 16, contexts);
  for (int c : bytes) {
    h.push(c);
    setContexts(h.s, cm);
    int cc = 1, y1 = 0;
    for (int bp = 0; bp < 8; ++bp) {
      Count count;
      cm.mix1(count, cc, bp, h.s.buf(1), y1);
      ASSERT_EQ(count.n, expected) << "bit " << bp << " of byte " << c;
      y1 = (c >> (7 - bp)) & 1;
      cc = cc * 2 + y1;
    }
  }
}

}  // namespace harness
}  // namespace vemrik
