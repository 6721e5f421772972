// The orchestration of every coded bit and the general order-n model. The
// order-n map fetches its buckets ahead by itself (when a hash is set, and one
// bit before its other lookups), so the hashes are set in model order.
#include "models/model.h"

#include "core/contextmap.h"
#include "core/directmap.h"
#include "core/mixer.h"
#include "models/distance.h"
#include "models/dmc.h"
#include "models/exemodel.h"
#include "models/indirect.h"
#include "models/match.h"
#include "models/pic.h"
#include "models/record.h"
#include "models/sparse.h"
#include "models/word.h"
#include "transform/filetype.h"

void generalSetContexts(int cx[7], int cc, int bp, U32 last4, int n, int lm, int filetype) {
  const int c1 = int(last4 & 255), c2 = int(last4 >> 8 & 255), c3 = int(last4 >> 16 & 255);
  const int o = n > 2 ? n - 2 : 0;
  cx[0] = c1 + 8;
  cx[1] = cc;
  cx[2] = o + 8 * (c1 >> 5) + 64 * (c1 == c2) + 128 * (filetype == EXE);
  cx[3] = c2;
  cx[4] = c3;
  cx[5] = lm;
  if (bp == 0) {
    cx[6] = (c1 & 0xf0) + 4 * (c2 >> 6) + 2 * int(last4 >> 31) + (c3 >> 7);
  } else {
    // The first two bits of the current byte; at bit 1 the top bit of c3
    // fills the second.
    const int h = (cc << (8 - bp)) + (bp == 1 ? c3 >> 1 : 0);
    cx[6] = (h & 0xc0) + 256 * (bp < 5 ? bp : 5) + 8 * (c2 >> 5) + (c1 >> 5);
  }
}

int contextModel2() {
  static ContextMap cm(1 << (21 + level), 9);
  static RunMap rcm7(1 << (16 + level)), rcm9(1 << (16 + level)), rcm10(1 << (16 + level));
  static Mixer m(800, 3088, 7, 128);
  static U32 cxt[15];
  static SegmentTracker segment;

  if (bpos == 0) segment.byteDone(c4);

  m.update();
  m.add(256);

  const int lm = ilog(U16(matchModel(m)));

  // Order-n contexts: the last 0..14 bytes, hashed once per byte.
  if (bpos == 0) {
    const U32 c1 = c4 & 255;
    for (int k = 14; k > 0; --k) cxt[k] = cxt[k - 1] * 257 + c1 + 1;
    for (int k = 0; k < 7; ++k) cm.set(cxt[k]);
    rcm7.set(cxt[7]);
    cm.set(cxt[8]);
    rcm9.set(cxt[10]);
    rcm10.set(cxt[12]);
    cm.set(cxt[14]);
  }
  const int n = cm.mix(m);
  rcm7.mix(m);
  rcm9.mix(m);
  rcm10.mix(m);

  // The general models of the higher levels; below level 4 their tables are
  // never allocated.
  if (level > 3) {
    sparseModel(m, lm, n);
    distanceModel(m);
    picModel(m);
    recordModel(m);
    wordModel(m);
    indirectModel(m);
    dmcModel(m);
    if (segment.filetype == EXE) exeModel(m);
  }

  int cx[7];
  generalSetContexts(cx, c0, bpos, c4, n, lm, segment.filetype);
  for (int i = 0; i < 7; ++i) m.set(cx[i], generalSetRanges[i]);
  return m.p();
}
