// The predictor: the models in their fixed order and the main mixer, then
// seven interpolating maps that refine the mixed probability in contexts of
// the partial byte and the last one to three bytes.
#pragma once

#include "core/statemap.h"
#include "core/stream.h"
#include "models/modelset.h"
#include "models/resources.h"

namespace vemrik {

template <bool Full>
class Predictor {
  APM1 a, a1, a2, a3, a4, a5, a6;
  ModelSet<Full> models;
  int pr = 2048;

 public:
  explicit Predictor(const Resources& r)
      : a(r.mem, 256),
        a1(r.mem, 65536),
        a2(r.mem, 65536),
        a3(r.mem, 65536),
        a4(r.mem, 65536),
        a5(r.mem, 65536),
        a6(r.mem, 65536),
        models(r) {}

  // Probability (0..4095) that the next bit is 1.
  int p() const { return pr; }

  // Learns the bit the stream has just taken and prepares the next one.
  void update(const Stream& s) {
    const int y = s.y, c0 = s.c0;
    // The refinement contexts are known before the models run, so their rows
    // can be on their way from memory meanwhile.
    const U32 c1 = U32(s.buf(1)), c2 = U32(s.buf(2)), c3 = U32(s.buf(3));
    const int cx1 = c0 + 256 * int(c1);
    const int cx2 = c0 ^ int(hash(c1, c2) & 0xffff);
    const int cx3 = c0 ^ int(hash(c1, c2, c3) & 0xffff);
    a1.prefetch(cx1);
    a2.prefetch(cx2);
    a3.prefetch(cx3);
    a4.prefetch(cx1);
    a5.prefetch(cx2);
    a6.prefetch(cx3);
    const int pr0 = models.p(s);

    const int pa = a.refine(y, pr0, c0);
    const int p1 = a1.refine(y, pr0, cx1);
    const int p2 = a2.refine(y, pr0, cx2);
    const int p3 = a3.refine(y, pr0, cx3);
    const int groupA = (pr0 + p1 + p2 + p3 + 2) >> 2;
    const int p4 = a4.refine(y, pa, cx1);
    const int p5 = a5.refine(y, pa, cx2);
    const int p6 = a6.refine(y, pa, cx3);
    const int groupB = (pa + p4 + p5 + p6 + 2) >> 2;
    pr = (groupA + groupB + 1) >> 1;
  }
};

}  // namespace vemrik
