// SPDX-License-Identifier: GPL-3.0-or-later
// The record model: finds the length of fixed-size records from the spacing
// of repeated byte values, and gives contexts one and two records back, at
// the position within the record, and at the distances to the previous
// occurrences of the last byte and the last two bytes.
#pragma once

#include "core/mixer.h"
#include "core/contextmap.h"
#include "core/primitives.h"
#include "core/stream.h"
#include "models/resources.h"

namespace vemrik {

// The record model's per-byte state.
class RecordContexts {
  // For each byte value, the value of pos at its last four occurrences
  // (one more than their positions), the newest in cpos1.
  Array<int> cpos1, cpos2, cpos3, cpos4;
  Array<int> wpos1;              // for each pair of bytes, pos at its last occurrence
  int rlen = 2;                  // the record length in use
  int rlen1 = 3, rlen2 = 4;      // two candidate lengths
  int rcount1 = 0, rcount2 = 0;  // confirmations of each candidate

  // Counts spacing r of byte c as a confirmation if the last five
  // occurrences of c are r apart, and for r of 15 or less also the two
  // before them, then adopts a candidate confirmed more than 15 times.
  void detect(const Stream& s, int c, int r);

 public:
  explicit RecordContexts(MemoryAccount& mem)
      : cpos1(mem, 256), cpos2(mem, 256), cpos3(mem, 256), cpos4(mem, 256), wpos1(mem, 65536) {}

  // At a byte boundary: takes buf(1) into the record length detection and
  // gives the maps (anything with set(U32)) 3 contexts each.
  template <class Map>
  void update(const Stream& s, Map& cm, Map& cn, Map& co, Map& cp);

  int length() const { return rlen; }
  int candidate(int i) const { return i == 1 ? rlen1 : rlen2; }
  int confirmations(int i) const { return i == 1 ? rcount1 : rcount2; }
};

template <class Map>
void RecordContexts::update(const Stream& s, Map& cm, Map& cn, Map& co, Map& cp) {
  const int c = int(s.c4 & 0xff), w = int(s.c4 & 0xffff), pos = s.pos;
  const int r = pos - cpos1[c];
  detect(s, c, r);

  const U32 len = U32(rlen), col = U32(pos % rlen);
  const U32 uc = U32(c), uw = U32(w), b2 = U32(s.buf(2));
  const U32 back1 = U32(s.buf(rlen)), back2 = U32(s.buf(2 * rlen));
  const U32 spacing = U32(r < 255 ? r : 255);
  const U32 pairLog = U32(llog(U32(pos - wpos1[w])) >> 2);
  cm.set(uc << 8 | spacing >> 2);
  cm.set(uw << 9 | pairLog);
  cm.set(len | back1 << 10 | back2 << 18);
  cn.set(uw | len << 8);
  cn.set(b2 | len << 16);
  cn.set(uc | len << 8);
  co.set(uc << 8 | spacing);
  co.set(uc << 17 | b2 << 9 | pairLog);
  co.set(uc << 8 | back1);
  cp.set(len | back1 << 10 | col << 18);
  cp.set(len | uc << 10 | col << 18);
  cp.set(col | len << 12);

  cpos4[c] = cpos3[c];
  cpos3[c] = cpos2[c];
  cpos2[c] = cpos1[c];
  cpos1[c] = pos;
  wpos1[w] = pos;
}

class RecordModel {
  ContextMap cm, cn, co, cp;
  RecordContexts cx;

 public:
  explicit RecordModel(const Resources& r)
      : cm(r.mem, r.rnd, 32768, 3, r.kernel),
        cn(r.mem, r.rnd, 16384, 3, r.kernel),
        co(r.mem, r.rnd, 65536, 3, r.kernel),
        cp(r.mem, r.rnd, r.sizes().record, 3, r.kernel),
        cx(r.mem) {}

  // The contexts of the byte, at a byte boundary (see MapModel).
  void setContexts(const Stream& s) { cx.update(s, cm, cn, co, cp); }
  // Adds the record model's 72 inputs to m.
  template <class Inputs>
  void mixContexts(const Stream& s, Inputs& m) {
    cm.mix(s, m);
    cn.mix(s, m);
    co.mix(s, m);
    cp.mix(s, m);
  }
};

}  // namespace vemrik
