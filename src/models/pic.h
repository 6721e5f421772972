// SPDX-License-Identifier: GPL-3.0-or-later
// The 1-bit image model: predicts data as a black-and-white image of 1728
// pixels (216 bytes) per row from the pixels to the left and in the three rows
// above. Direct-indexed: one byte of a 64.5 KiB table and one map entry per
// context and bit, with no hashing or search.
#pragma once

#include "core/mixer.h"
#include "core/primitives.h"
#include "core/statemap.h"
#include "core/stream.h"
#include "models/resources.h"

namespace vemrik {

class PicModel {
  Array<U8> t;  // bit history per context value: 0-255, 256-511, 512 up
  StateMap sm[3];
  int cxt[3] = {0, 0, 0};
  // r0: the last bits coded, most recent in bit 0. r1..r3: the rows one to
  // three above, bit 8 directly above the next pixel, lower bits to its right.
  U32 r0 = 0, r1 = 0, r2 = 0, r3 = 0;

 public:
  explicit PicModel(const Resources& r) : t(r.mem, 66048), sm{StateMap(r.mem), StateMap(r.mem), StateMap(r.mem)} {}

  // Learns y, then adds three inputs to m (any sink with add()), one per context.
  template <class Inputs>
  void mix(const Stream& s, Inputs& m) {
    const int y = s.y;
    for (int i = 0; i < 3; ++i) t[cxt[i]] = State_table[t[cxt[i]]][y];
    const int k = 7 - s.bpos;
    r0 = 2 * r0 + U32(y);
    r1 = 2 * r1 + U32(s.buf(215) >> k & 1);
    r2 = 2 * r2 + U32(s.buf(431) >> k & 1);
    r3 = 2 * r3 + U32(s.buf(647) >> k & 1);
    cxt[0] = int((r0 & 0x7) | (r1 >> 4 & 0x38) | (r2 >> 3 & 0xc0));
    cxt[1] = 256 + int((r0 & 0x1) | (r1 >> 4 & 0x3e) | (r2 >> 2 & 0x40) | (r3 >> 1 & 0x80));
    cxt[2] = 512 + int((r0 & 0x3f) ^ (r1 & 0x3ffe) ^ (r2 << 2 & 0x7f00) ^ (r3 << 5 & 0xf800));
    for (int i = 0; i < 3; ++i) m.add(stretch(sm[i].p(y, t[cxt[i]])));
  }

  int context(int i) const { return cxt[i]; }
};

}  // namespace vemrik
