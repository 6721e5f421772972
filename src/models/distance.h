// SPDX-License-Identifier: GPL-3.0-or-later
// The distance model: the distances to the last zero byte, the last space and
// the last line end, each combined with the last byte.
#pragma once

#include "core/primitives.h"
#include "core/stream.h"
#include "models/mapmodel.h"

namespace vemrik {

class DistanceContexts {
  // Values of pos right after the last zero byte, space, and 0x0A, 0x0D or
  // 0xFF byte.
  int pos00 = 0, pos20 = 0, posnl = 0;

  static U32 distance(int pos, int p) { return U32(pos - p < 255 ? pos - p : 255); }

 public:
  // At a byte boundary: notes where buf(1) is one of the marked bytes and
  // gives the map (anything with set(U32)) its 3 contexts.
  template <class Map>
  void update(const Stream& s, Map& cr) {
    const int c = s.buf(1), pos = s.pos;
    if (c == 0x00) pos00 = pos;
    if (c == 0x20) pos20 = pos;
    if (c == 0xff || c == 0x0d || c == 0x0a) posnl = pos;
    const U32 last = U32(c) << 8;
    cr.set(distance(pos, pos00) | last);
    cr.set(distance(pos, pos20) | last);
    // The offset keeps the line-end context apart from the space context.
    cr.set(distance(pos, posnl) | (last + 234567));
  }
};

// 3 contexts: 18 inputs.
using DistanceModel = MapModel<DistanceContexts, 3, &LevelSizes::distance>;

}  // namespace vemrik
