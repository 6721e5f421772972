// The per-bit step of the predictor: stream state, the models, and the final
// refinement of their probability.
#include "coder/predictor.h"

#include "core/primitives.h"
#include "core/statemap.h"
#include "models/model.h"

void updateStreamState() {
  c0 += c0 + y;
  if (c0 >= 256) {
    buf[U32(pos)] = U8(c0);
    ++pos;
    c4 = (c4 << 8) + U32(c0) - 256;
    c0 = 1;
  }
  bpos = (bpos + 1) & 7;
}

void Predictor::update() {
  static APM1 a(256), a1(65536), a2(65536), a3(65536), a4(65536), a5(65536), a6(65536);
  updateStreamState();
  // The refinement contexts are known before the models run, so their rows
  // can be on their way from memory meanwhile.
  const U32 c1 = U32(buf(1)), c2 = U32(buf(2)), c3 = U32(buf(3));
  const int cx1 = c0 + 256 * int(c1);
  const int cx2 = c0 ^ int(hash(c1, c2) & 0xffff);
  const int cx3 = c0 ^ int(hash(c1, c2, c3) & 0xffff);
  a1.prefetch(cx1);
  a2.prefetch(cx2);
  a3.prefetch(cx3);
  a4.prefetch(cx1);
  a5.prefetch(cx2);
  a6.prefetch(cx3);
  const int pr0 = contextModel2();

  const int pa = a.refine(pr0, c0);
  const int p1 = a1.refine(pr0, cx1);
  const int p2 = a2.refine(pr0, cx2);
  const int p3 = a3.refine(pr0, cx3);
  const int groupA = (pr0 + p1 + p2 + p3 + 2) >> 2;
  const int p4 = a4.refine(pa, cx1);
  const int p5 = a5.refine(pa, cx2);
  const int p6 = a6.refine(pa, cx3);
  const int groupB = (pa + p4 + p5 + p6 + 2) >> 2;
  pr = (groupA + groupB + 1) >> 1;
}
