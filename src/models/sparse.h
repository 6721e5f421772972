// SPDX-License-Identifier: GPL-3.0-or-later
// The sparse model: contexts with gaps and reduced precision that the order-n
// contexts miss, such as masked bytes, pairs of bytes up to 8 apart, a running
// sequence of character classes, and the match length and order found.
#pragma once

#include "core/primitives.h"
#include "core/stream.h"
#include "models/mapmodel.h"

namespace vemrik {

// The class of a byte in the character-class sequence: 0 for every even
// byte; for odd bytes 1 for a letter, 2 for punctuation, 3 for tab, vertical
// tab or carriage return, and 4 for anything else.
int charClass(int c);

// The sparse model's per-byte contexts. mask holds the classes of the last
// bytes, 3 bits each, the newest in the low bits.
class SparseContexts {
  U32 mask = 0;

 public:
  // At a byte boundary: takes s.buf(1) into the class sequence and gives the
  // map (anything with set(U32)) its 40 contexts in their fixed order.
  template <class Map>
  void update(const Stream& s, Map& cm, int matchLog, int order);

  U32 classes() const { return mask; }
};

template <class Map>
void SparseContexts::update(const Stream& s, Map& cm, int matchLog, int order) {
  const U32 ml = U32(matchLog);
  cm.set(s.c4 & 0x00f0f0f0);
  cm.set((s.c4 & 0xf0f0f0f0) + 1);
  cm.set((s.c4 & 0x00f8f8f8) + 2);
  cm.set((s.c4 & 0xf8f8f8f8) + 3);
  cm.set((s.c4 & 0x00e0e0e0) + 4);
  cm.set((s.c4 & 0xe0e0e0e0) + 5);
  cm.set((s.c4 & 0x00f0f0ff) + 6);
  cm.set(ml);
  cm.set(U32(order));
  cm.set(s.c4 & 0x00ff00ff);
  cm.set(s.c4 & 0xff0000ff);
  cm.set(U32(s.buf(1) | s.buf(5) << 8));
  cm.set(U32(s.buf(1) | s.buf(6) << 8));
  cm.set(U32(s.buf(3) | s.buf(6) << 8));
  cm.set(U32(s.buf(4) | s.buf(8) << 8));
  for (int i = 1; i <= 7; ++i) {
    cm.set(U32(s.buf(i + 1) << 8 | s.buf(i + 2)));
    cm.set(U32(s.buf(i + 1) << 8 | s.buf(i + 3)));
    cm.set(U32(s.buf(i) << 8) | ml);
  }
  mask = mask << 3 | U32(charClass(s.buf(1)));
  cm.set(mask);
  cm.set(mask << 8 | U32(s.buf(1)));
  cm.set(mask << 17 | U32(s.buf(2) << 8 | s.buf(3)));
  cm.set((mask & 0x1ff) | (s.c4 & 0xf0f0f0f0) << 9);
}

// 40 contexts in a map with room for 48: 240 inputs. mix() takes the log of
// the match length and the number of order-n contexts seen before, used
// only at byte boundaries.
using SparseModel = MapModel<SparseContexts, 48, &LevelSizes::sparse>;

}  // namespace vemrik
