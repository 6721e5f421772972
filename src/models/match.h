// SPDX-License-Identifier: GPL-3.0-or-later
// The match model: predicts the next bit from the byte that followed the most
// recent occurrence of the current context in the history. A long match
// costs constant work per bit: the table is read only at byte boundaries, and
// bytes are compared only when a new candidate is found.
#pragma once

#include "core/directmap.h"
#include "core/mixer.h"
#include "core/primitives.h"
#include "core/stream.h"
#include "models/resources.h"

namespace vemrik {

// Matches are counted, and kept, up to this length.
constexpr int maxMatchLength = 65534;

class MatchModel {
  Array<int> t;  // context hash -> pos when the hash was last seen
  int h = 0;     // current hash, an index into t
  int ptr = 0;   // position in buf of the predicted byte; 0 for none
  int len = 0;   // bytes before ptr that equal the bytes before pos; 0 for none
  int result = 0;
  DirectContextMap scm1;

 public:
  explicit MatchModel(const Resources& r) : t(r.mem, r.sizes().match), scm1(r.mem, 65536) {}

  // Adds three inputs to m (any sink with add()); returns the match length
  // as of the last byte boundary.
  template <class Inputs>
  int mix(const Stream& s, Inputs& m);

  // Before the last bit of a byte: asks for the table entries that the next
  // byte reads, for either value of the bit.
  VEMRIK_PREFETCH void prefetch(const Stream& s) const {
    const U32 next = U32(h) * 7976u + (U32(s.c0 << 1) & 255) + 1;
    __builtin_prefetch(&t[int(next & U32(t.size() - 1))]);
    __builtin_prefetch(&t[int((next + 1) & U32(t.size() - 1))]);
  }

  int length() const { return len; }
  int predicted() const { return ptr; }
};

template <class Inputs>
int MatchModel::mix(const Stream& s, Inputs& m) {
  const int pos = s.pos, bpos = s.bpos;
  if (bpos == 0) {
    // Unsigned, because the product leaves 32 bits; only the masked bits count.
    h = int((U32(h) * 7976u + U32(s.buf(1)) + 1) & U32(t.size() - 1));
    if (len > 0) {
      ++len;
      ++ptr;
    } else {
      ptr = t[h];
      if (ptr && pos - ptr < s.size())
        while (len < maxMatchLength && s.at(U32(ptr - len - 1)) == s.at(U32(pos - len - 1))) ++len;
    }
    t[h] = pos;
    scm1.set(U32(pos));
    result = len;
  }
  scm1.prefetchAhead(s, U32(pos + 1));

  // At bit 0 the second test catches a miss in the last bit of the byte before.
  const int expected = s.at(U32(ptr));
  if (len > 0 && s.at(U32(ptr - 1)) == s.buf(1) && ((expected + 256) >> (8 - bpos)) == s.c0) {
    if (len > maxMatchLength) len = maxMatchLength;
    const int strength = ilog(U16(len)) * 4;
    const int confidence = (len < 32 ? len : 32) * 64;
    if ((expected >> (7 - bpos)) & 1) {
      m.add(strength);
      m.add(confidence);
    } else {
      m.add(-strength);
      m.add(-confidence);
    }
  } else {
    len = 0;
    m.add(0);
    m.add(0);
  }
  m.add(scm1.input(s));
  return result;
}

}  // namespace vemrik
