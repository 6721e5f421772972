// SPDX-License-Identifier: GPL-3.0-or-later
// The per-bit orchestration of the models: follows the segment framing of the
// coded stream, runs the models into the main mixer in their fixed order,
// and picks the mixer's weight sets; while an image model has an image, only
// it and the models before it run.
//
// Full is true at levels 4-9, which add the sparse, distance, 1-bit image,
// record, word, indirect and dynamic Markov models (and the executable-code
// model inside executable segments); the level is thus a type, not a test on
// every bit.
#pragma once

#include <memory>
#include <optional>

#include "core/mixer.h"
#include "core/primitives.h"
#include "core/stream.h"
#include "models/bmp.h"
#include "models/distance.h"
#include "models/dmc.h"
#include "models/exemodel.h"
#include "models/indirect.h"
#include "models/jpeg.h"
#include "models/match.h"
#include "models/orders.h"
#include "models/pgm.h"
#include "models/pic.h"
#include "models/record.h"
#include "models/resources.h"
#include "models/sparse.h"
#include "models/word.h"
#include "transform/frames.h"

namespace vemrik {

// Weight-set groups of the general branch, in selection order, and the
// context of each for the coming bit: cc and bp are the partial byte and the
// bit position, last4 the last four bytes, n the number of order-n contexts
// seen before in this bit position, lm the log of the match length.
constexpr int generalSetRanges[7] = {264, 256, 256, 256, 256, 256, 1536};
void generalSetContexts(int cx[7], int cc, int bp, U32 last4, int n, int lm, bool exe);

// The models of levels 4-9 that run on every bit of the general branch, in
// their order of creation.
struct GeneralModels {
  SparseModel sparse;
  DistanceModel distance;
  PicModel pic;
  RecordModel record;
  WordModel word;
  IndirectModel indirect;
  DmcModel dmc;

  explicit GeneralModels(const Resources& r)
      : sparse(r), distance(r), pic(r), record(r), word(r), indirect(r), dmc(r) {}
};

// The main mixer: every input of a bit, seven weight sets selected of 3088.
// Where the models run ahead of it they feed a sink of the same shape.
constexpr int mainMixerInputs = 800;
inline Mixer mainMixer(const Resources& r) { return Mixer(r.mem, mainMixerInputs, 3088, 7, 128, r.kernel); }

// Sink is where the inputs and weight-set choices go: the main mixer itself,
// or a sink that records them for the main mixer on another thread. The
// models only feed it; the mixer's owner trains it and mixes (MixAndRefine
// of predictor.h).
template <bool Full, class Sink = Mixer>
class ModelSet {
  Resources res;
  OrderModel orders;
  Sink& m;
  SegmentTracker segment;
  JpegModel jpeg;
  MatchModel match;
  BmpModel bmp;
  PgmModel pgm;
  int col24 = 0;  // position in a 24-bit cycle, while a 24-bit image is coded
  int col8 = 0;   // position in an 8-bit cycle, while an 8-bit image is coded
  std::unique_ptr<GeneralModels> general;
  // Made at the first bit of the first executable segment: its tables count
  // from then on.
  std::optional<ExeModel> exe;

  // The weight sets of the JPEG and image branches.
  void branches(const Stream& s, int jr, int wb, int wp) {
    // A JPEG scan picks its own weight sets; the general models skip the bit.
    if (jr != 0) {
      m.set(1, 8);
      m.set(jr - 1, 257);
      m.set(s.buf(1), 256);
      return;
    }

    // While an image is coded only the models above feed the mixer, and the
    // weight sets follow the position in the image and its neighbours.
    if (wb > 0) {
      if (++col24 == 24) col24 = 0;
      m.set(2, 8);
      m.set(col24, 24);
      m.set((s.buf(3) + s.buf(wb)) >> 4, 32);
      m.set(s.c0, 256);
      return;
    }
    // Else a grey map is coded: wp > 0.
    if (++col8 == 8) col8 = 0;
    m.set(2, 8);
    m.set(col8, 8);
    m.set((s.buf(wp) + s.buf(1)) >> 4, 32);
    m.set(s.c0, 256);
  }

 public:
  // The models feed sink.
  ModelSet(const Resources& r, Sink& sink)
      : res(r),
        orders(r),
        m(sink),
        jpeg(r),
        match(r),
        bmp(r),
        pgm(r),
        general(Full ? new GeneralModels(r) : nullptr) {}

  // Gives the sink the inputs and weight sets of the next bit; called once
  // per coded bit after the stream, and the main mixer, have taken the bit
  // just coded.
  void mix(const Stream& s) {
    if (s.bpos == 0) segment.byteDone(s.c4);
    if (s.bpos == 7) {
      orders.prefetch(s);
      match.prefetch(s);
    }

    m.add(256);

    const int jr = jpeg.mix(s, m);
    const int lm = ilog(U16(match.mix(s, m)));
    const int wb = bmp.mix(s, m);
    const int wp = pgm.mix(s, m);
    if (jr != 0 || wb > 0 || wp > 0) {
      branches(s, jr, wb, wp);
      return;
    }

    if constexpr (Full) {
      // The contexts that need nothing of this bit are set first: their
      // buckets, asked for as each is set, arrive while the order-n and
      // sparse models work.
      if (segment.inExe() && !exe) exe.emplace(res);
      if (s.bpos == 0) {
        GeneralModels& g = *general;
        g.distance.setContexts(s);
        g.record.setContexts(s);
        g.word.setContexts(s);
        g.indirect.setContexts(s);
        if (segment.inExe()) exe->setContexts(s);
      }
    }

    const int n = orders.mix(s, m);

    if constexpr (Full) {
      GeneralModels& g = *general;
      g.sparse.mix(s, m, lm, n);
      g.distance.mixContexts(s, m);
      g.pic.mix(s, m);
      g.record.mixContexts(s, m);
      g.word.mixContexts(s, m);
      g.indirect.mixContexts(s, m);
      g.dmc.mix(s, m);
      if (segment.inExe()) exe->mixContexts(s, m);
    }

    int cx[7];
    generalSetContexts(cx, s.c0, s.bpos, s.c4, n, lm, segment.inExe());
    m.set(cx, generalSetRanges, 7);
  }
};

}  // namespace vemrik
