// SPDX-License-Identifier: GPL-3.0-or-later
// The predictor: the models in their fixed order and the main mixer, then
// seven interpolating maps that refine the mixed probability in contexts of
// the partial byte and the last one to three bytes. What follows the models
// on every bit is one function, MixAndRefine::next, which the compression
// pipeline's coding thread runs too.
#pragma once

#include "core/mixer.h"
#include "core/statemap.h"
#include "core/stream.h"
#include "models/modelset.h"
#include "models/resources.h"

namespace vemrik {

// The refinement maps and how they join the mixer's probability.
class Refiner {
  APM1 a, a1, a2, a3, a4, a5, a6;

 public:
  // The maps' contexts for one bit: the partial byte c0 and the last three
  // whole bytes c1..c3.
  struct Contexts {
    int c0, cx1, cx2, cx3;
    Contexts(int cc, U32 c1, U32 c2, U32 c3)
        : c0(cc),
          cx1(cc + 256 * int(c1)),
          cx2(cc ^ int(hash(c1, c2) & 0xffff)),
          cx3(cc ^ int(hash(c1, c2, c3) & 0xffff)) {}
  };

  explicit Refiner(MemoryAccount& mem)
      : a(mem, 256), a1(mem, 65536), a2(mem, 65536), a3(mem, 65536), a4(mem, 65536), a5(mem, 65536), a6(mem, 65536) {}

  // The contexts are known before the models run, so the rows can be on
  // their way from memory meanwhile.
  VEMRIK_PREFETCH void prefetch(const Contexts& x) {
    a1.prefetch(x.cx1);
    a2.prefetch(x.cx2);
    a3.prefetch(x.cx3);
    a4.prefetch(x.cx1);
    a5.prefetch(x.cx2);
    a6.prefetch(x.cx3);
  }

  // The rows of the bit after the one of x, for either value of x's bit, a
  // bit ahead of prefetch(): rows that come from memory take longer than the
  // models. Within a byte the two rows of each map are neighbours; at its
  // last bit c1 and c2 are the last two whole bytes.
  VEMRIK_PREFETCH void prefetchNext(const Contexts& x, U32 c1, U32 c2) {
    if (x.c0 < 128) {
      const int h2 = x.cx2 ^ x.c0, h3 = x.cx3 ^ x.c0, e = 2 * x.c0;
      a1.prefetchPair(x.cx1 + x.c0);
      a2.prefetchPair((e ^ h2) & ~1);
      a3.prefetchPair((e ^ h3) & ~1);
      a4.prefetchPair(x.cx1 + x.c0);
      a5.prefetchPair((e ^ h2) & ~1);
      a6.prefetchPair((e ^ h3) & ~1);
    } else {
      for (U32 b = U32(2 * x.c0) & 255; b <= (U32(2 * x.c0) & 255) + 1; ++b) prefetch(Contexts(1, b, c1, c2));
    }
  }

  // Learns bit y in the buckets of the last refinement.
  void learn(int y) {
    a.update(y);
    a1.update(y);
    a2.update(y);
    a3.update(y);
    a4.update(y);
    a5.update(y);
    a6.update(y);
  }

  // Refines the mixer's probability pr0 of the next bit; learn() has taken
  // the bit just coded.
  int predict(int pr0, const Contexts& x) {
    const int s0 = stretch(pr0);
    const int pa = a.predict(s0, x.c0);
    const int p1 = a1.predict(s0, x.cx1);
    const int p2 = a2.predict(s0, x.cx2);
    const int p3 = a3.predict(s0, x.cx3);
    const int groupA = (pr0 + p1 + p2 + p3 + 2) >> 2;
    const int sa = stretch(pa);
    const int p4 = a4.predict(sa, x.cx1);
    const int p5 = a5.predict(sa, x.cx2);
    const int p6 = a6.predict(sa, x.cx3);
    const int groupB = (pa + p4 + p5 + p6 + 2) >> 2;
    return (groupA + groupB + 1) >> 1;
  }

  // Learns bit y and refines the mixer's probability pr0 of the next one.
  // (Learning earlier, before the models of the next bit run, showed no
  // gain on one thread.)
  int refine(int y, int pr0, const Contexts& x) {
    learn(y);
    return predict(pr0, x);
  }
};

// The per-bit work after the models, one function for one thread and for
// the compression pipeline's coding thread: the main mixer learns the bit
// just coded and mixes what the models give it for the next, and the
// refinement learns the bit and refines the mix.
class MixAndRefine {
  Refiner refiner_;
  Mixer mixer_;

 public:
  explicit MixAndRefine(const Resources& r) : refiner_(r.mem), mixer_(mainMixer(r)) {}

  Refiner& refiner() { return refiner_; }
  Mixer& mixer() { return mixer_; }

  // Learns bit y, then lets feed(mixer) give the main mixer the next bit's
  // inputs and weight sets (the models themselves, or the replay of what
  // they recorded on another thread), and returns the probability
  // (0..4095) that the next bit is 1; x: the refinement's contexts of the
  // next bit. Forced inline: left with a call per bit, the pipeline's coding
  // thread ran about 2% more instructions at level 1.
  template <class Feed>
  VEMRIK_INLINE int next(int y, const Refiner::Contexts& x, Feed&& feed) {
    refiner_.prefetch(x);
    mixer_.update(y);
    feed(mixer_);
    return refiner_.refine(y, mixer_.p(), x);
  }
};

template <bool Full>
class Predictor {
  MixAndRefine mix;
  ModelSet<Full> models;
  int pr = 2048;

 public:
  explicit Predictor(const Resources& r) : mix(r), models(r, mix.mixer()) {}

  // Probability (0..4095) that the next bit is 1.
  int p() const { return pr; }

  // Learns the bit the stream has just taken and prepares the next one.
  void update(const Stream& s) {
    const Refiner::Contexts x(s.c0, U32(s.buf(1)), U32(s.buf(2)), U32(s.buf(3)));
    mix.refiner().prefetchNext(x, U32(s.buf(1)), U32(s.buf(2)));
    pr = mix.next(s.y, x, [&](Mixer&) { models.mix(s); });
  }
};

}  // namespace vemrik
