// SPDX-License-Identifier: GPL-3.0-or-later
// The indirect model: predicts from what followed the earlier occurrences of
// the last one or two bytes.
#pragma once

#include "core/primitives.h"
#include "core/stream.h"
#include "models/mapmodel.h"

namespace vemrik {

class IndirectContexts {
  Array<U32> t1;  // per byte: the last four bytes that followed it, newest low
  Array<U16> t2;  // per pair of bytes: the last two bytes that followed it

 public:
  explicit IndirectContexts(MemoryAccount& mem) : t1(mem, 256), t2(mem, 65536) {}

  // At a byte boundary: records buf(1) as the successor of buf(2) and of
  // buf(3) buf(2), then gives the map (anything with set(U32)) its 6
  // contexts from the successors of buf(1) and of buf(2) buf(1).
  template <class Map>
  void update(const Stream& s, Map& cm) {
    const int b1 = s.buf(1), b2 = s.buf(2), b3 = s.buf(3);
    t2[b3 << 8 | b2] = U16(t2[b3 << 8 | b2] << 8 | b1);
    t1[b2] = t1[b2] << 8 | U32(b1);
    const U32 t = t1[b1] << 8 | U32(b1);
    const U32 u = U32(b2 << 8 | b1) | U32(t2[b2 << 8 | b1]) << 16;
    cm.set(t & 0xffff);
    cm.set(t & 0xffffff);
    cm.set(t);
    cm.set(t & 0xff00);
    cm.set(u & 0xffffff);
    cm.set(u);
  }

  U32 followers(int b) const { return t1[b]; }
  U16 followers(int b2, int b1) const { return t2[b2 << 8 | b1]; }
};

// 6 contexts: 36 inputs.
using IndirectModel = MapModel<IndirectContexts, 6, &LevelSizes::indirect>;

}  // namespace vemrik
