// SPDX-License-Identifier: GPL-3.0-or-later
// The general order-n model: the last 0 to 14 whole bytes as contexts, in a
// context map (orders 0-6, 8 and 14) and three run maps (orders 7, 10 and
// 12), the cheapest way to see the longest contexts.
#pragma once

#include "core/contextmap.h"
#include "core/directmap.h"
#include "core/primitives.h"
#include "core/stream.h"
#include "models/resources.h"

namespace vemrik {

// The order-n model's per-byte state: the hash of the last k whole bytes
// for every k up to 14. Hashes are 32-bit and wrap on overflow.
class OrderContexts {
  U32 cxt[15] = {};

 public:
  // At a byte boundary: takes buf(1) into every order's hash and gives the
  // map (anything with set(U32)) its 9 contexts and each run map (anything
  // with set(U32, int)) its one, in their fixed order.
  template <class Map, class Runs>
  void update(const Stream& s, Map& cm, Runs& run7, Runs& run10, Runs& run12) {
    const U32 c1 = s.c4 & 255;
    for (int k = 14; k > 0; --k) cxt[k] = cxt[k - 1] * 257 + c1 + 1;
    for (int k = 0; k < 7; ++k) cm.set(cxt[k]);
    run7.set(cxt[7], int(c1));
    cm.set(cxt[8]);
    run10.set(cxt[10], int(c1));
    run12.set(cxt[12], int(c1));
    cm.set(cxt[14]);
  }

  // The contexts that update() would set at a byte boundary where the byte
  // completed is c1, given to ask(k, context) for the map's (k 0-8, in their
  // order) and to run(r, context) for the run maps' (r 0-2); nothing changes.
  template <class Ask, class Run>
  void ahead(U32 c1, Ask ask, Run run) const {
    for (int k = 0; k < 7; ++k) ask(k, k ? cxt[k - 1] * 257 + c1 + 1 : cxt[0]);
    ask(7, cxt[7] * 257 + c1 + 1);
    ask(8, cxt[13] * 257 + c1 + 1);
    run(0, cxt[6] * 257 + c1 + 1);
    run(1, cxt[9] * 257 + c1 + 1);
    run(2, cxt[11] * 257 + c1 + 1);
  }
};

class OrderModel {
  ContextMap cm;
  RunMap run7, run10, run12;
  OrderContexts cx;

 public:
  explicit OrderModel(const Resources& r)
      : cm(r.mem, r.rnd, r.sizes().orders, 9, r.kernel),
        run7(r.mem, r.sizes().runs),
        run10(r.mem, r.sizes().runs),
        run12(r.mem, r.sizes().runs) {}

  // Before the last bit of a byte: asks for the buckets of bit 0 and the
  // run maps' elements that the next byte will use, should the model run
  // then, for either value of the bit.
  void prefetch(const Stream& s) {
    for (U32 c1 = U32(s.c0 << 1) & 255; c1 <= (U32(s.c0 << 1) & 255) + 1; ++c1)
      cx.ahead(
          c1, [this](int k, U32 context) { cm.prefetch(k, context); },
          [this](int r, U32 context) { (r == 0 ? run7 : r == 1 ? run10 : run12).prefetch(context); });
  }

  // Adds the order-n model's 57 inputs to m; returns how many of the
  // map's contexts have a history for the coming bit.
  template <class Inputs>
  int mix(const Stream& s, Inputs& m) {
    if (s.bpos == 0) cx.update(s, cm, run7, run10, run12);
    const int n = cm.mix(s, m);
    run7.mix(s, m);
    run10.mix(s, m);
    run12.mix(s, m);
    return n;
  }
};

}  // namespace vemrik
