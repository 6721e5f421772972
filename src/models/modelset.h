// The per-bit orchestration of the models: follows the segment framing of the
// coded stream, runs the models into the main mixer in their fixed order,
// owns the general order-n model, and picks the mixer's weight sets; while
// an image model has an image, only it and the models before it run.
//
// Full is true at levels 4-9, which add the sparse, distance, 1-bit image,
// record, word, indirect and dynamic Markov models (and the executable-code
// model inside executable segments); the level is thus a type, not a test on
// every bit.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "core/contextmap.h"
#include "core/directmap.h"
#include "core/mixer.h"
#include "core/primitives.h"
#include "core/stream.h"
#include "models/bmp.h"
#include "models/crew.h"
#include "models/distance.h"
#include "models/dmc.h"
#include "models/exemodel.h"
#include "models/indirect.h"
#include "models/jpeg.h"
#include "models/match.h"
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

// The share of the general branch's work that runs side by side: one unit a
// model (or the order-n map, or one run map), numbered in the order their
// inputs reach the mixer. Units that draw from the random sequence draw in
// the order of their number too.
enum Unit : int {
  unitOrders,
  unitRun7,
  unitRun9,
  unitRun10,
  unitSparse,
  unitDistance,
  unitPic,
  unitRecord,
  unitWord,
  unitIndirect,
  unitDmc,
  unitExe,
  unitCount
};
constexpr int lightUnits = unitRun10 + 1;  // levels 1-3 have the first four

// Splits units 0..units-1 into at most groups shares of about equal cost,
// share 0 also carrying the coding thread's own work; each share lists its
// units in increasing order. Returns the number of shares used.
int planGroups(int units, int groups, std::vector<std::vector<int>>& plan);

// The processors this process may run on.
int usableProcessors();
// The threads a run models with: VEMRIK_THREADS when it is a positive
// number, else the processors it may run on; never more than
// maxModelThreads.
constexpr int maxModelThreads = 8;
int modelThreads();
// Whether VEMRIK_TEAM is "steady": threads then model every bit together
// even where one thread alone would be faster.
bool steadyTeam();

// The models of levels 4-9 that run on every bit of the general branch, in
// their order of creation.
struct GeneralModels {
  alignas(64) SparseModel sparse;
  alignas(64) DistanceModel distance;
  alignas(64) PicModel pic;
  alignas(64) RecordModel record;
  alignas(64) WordModel word;
  alignas(64) IndirectModel indirect;
  alignas(64) DmcModel dmc;

  explicit GeneralModels(const Resources& r)
      : sparse(r), distance(r), pic(r), record(r), word(r), indirect(r), dmc(r) {}
};

// The main mixer: every input of a bit, seven weight sets selected of 3088.
// Where the models run apart from it they feed a sink of the same shape.
constexpr int mainMixerInputs = 800;
template <class Sink>
Sink mainSink(MemoryAccount& mem);
template <>
inline Mixer mainSink<Mixer>(MemoryAccount& mem) {
  return Mixer(mem, mainMixerInputs, 3088, 7, 128);
}

// Sink is where the inputs and weight-set choices go: the main mixer itself,
// or a sink that records them for a mixer on another thread (which then
// trains, mixes and returns the probability; p() of such a sink means
// nothing).
template <bool Full, class Sink = Mixer>
class ModelSet {
  Resources res;
  // Each unit that may run on a thread of its own has cache lines of its own.
  alignas(64) ContextMap cm;
  alignas(64) RunMap rcm7;
  alignas(64) RunMap rcm9;
  alignas(64) RunMap rcm10;
  alignas(64) Sink m;
  U32 cxt[15] = {};  // cxt[k]: hash of the last k whole bytes
  SegmentTracker segment;
  alignas(64) JpegModel jpeg;
  MatchModel match;
  BmpModel bmp;
  PgmModel pgm;
  int col24 = 0;  // position in a 24-bit cycle, while a 24-bit image is coded
  int col8 = 0;   // position in an 8-bit cycle, while an 8-bit image is coded
  std::unique_ptr<GeneralModels> general;
  // Made at the first bit of the first executable segment: its tables count
  // from then on.
  alignas(64) std::optional<ExeModel> exe;

  // What every group needs to know of a shared bit.
  struct News {
    Stream s;
    DrawBoard::Plan draws;
    U8 matchLog;
    bool inExe;
  };
  // With more than one thread: the general branch's units run in groups,
  // each collecting its inputs apart; they meet the rest at the mixer.
  struct Team {
    DrawBoard board;
    std::vector<std::vector<int>> plan;
    InputBuffer front[4];  // JPEG, match, 24-bit and 8-bit image models
    InputBuffer inputs[unitCount];
    U32 bit = 0;           // shared bits so far
    bool follows = false;  // the bit before was a shared one
    alignas(64) std::atomic<U32> ordersAt{~0u};  // the bit whose order count is below
    int orders = 0;
    std::unique_ptr<Crew<ModelSet, News>> crew;
    Pace pace;

    Team(Random& rnd, bool steady) : board(rnd, Full ? 10 : 1), pace(steady) {}
  };
  std::unique_ptr<Team> team;

  // Maps that draw are numbered in drawing order: the order-n map 0, then
  // the maps of the sparse (1), distance (2), record (3-6), word (7),
  // indirect (8) and executable-code (9) models.
  static constexpr int drawExe = 9;

  // Attaches every map that draws to board (null: back to drawing directly).
  void attachDraws(DrawBoard* b) {
    cm.share(b, 0);
    bmp.shareDraws(b, -1);
    pgm.shareDraws(b, -1);
    if constexpr (Full) {
      GeneralModels& g = *general;
      g.sparse.shareDraws(b, 1);
      g.distance.shareDraws(b, 2);
      g.record.shareDraws(b, 3);
      g.word.shareDraws(b, 7);
      g.indirect.shareDraws(b, 8);
    }
  }

  void share(int threads) {
    const int units = Full ? int(unitCount) : lightUnits;
    std::vector<std::vector<int>> plan;
    const int groups = planGroups(units, threads, plan);
    if (groups < 2) return;
    team.reset(new Team(res.rnd, res.steady));
    team->plan = std::move(plan);
    attachDraws(&team->board);
    try {
      team->crew.reset(new Crew<ModelSet, News>(*this, groups));
      team->board.attach(&team->crew->news().draws);
    } catch (const std::system_error&) {
      // No threads to be had: model on this thread alone, as one thread does.
      attachDraws(nullptr);
      team.reset();
    }
  }

  // The first step of unit u in a bit: at a byte boundary its contexts, and
  // its maps' counts of draws. The order-n unit runs whole here, since the
  // sparse model's contexts need its count of known contexts.
  void prepareUnit(int u, const News& news) {
    Team& t = *team;
    const Stream& s = news.s;
    if (u == unitOrders) {
      if (s.bpos == 0) {
        for (int k = 0; k < 7; ++k) cm.set(cxt[k]);
        cm.set(cxt[8]);
        cm.set(cxt[14]);
      }
      t.orders = cm.mix(s, t.inputs[u]);
      t.ordersAt.store(news.draws.bit, std::memory_order_release);
      return;
    }
    if constexpr (Full) {
      GeneralModels& g = *general;
      switch (u) {
        case unitSparse: {
          int orders = 0;
          if (s.bpos == 0) {
            spinUntil([&] { return t.ordersAt.load(std::memory_order_acquire) == news.draws.bit; });
            orders = t.orders;
          }
          g.sparse.prepare(s, news.matchLog, orders);
          break;
        }
        case unitDistance: g.distance.prepare(s); break;
        case unitRecord: g.record.prepare(s); break;
        case unitWord: g.word.prepare(s); break;
        case unitIndirect: g.indirect.prepare(s); break;
        case unitExe:
          if (news.inExe) exe->prepare(s);
          break;
        default: break;
      }
    }
  }

  // The second step: the unit's inputs.
  void mixUnit(int u, const News& news) {
    const Stream& s = news.s;
    InputBuffer& in = team->inputs[u];
    const int c1 = int(s.c4 & 255);
    switch (u) {
      case unitRun7:
        if (s.bpos == 0) rcm7.set(cxt[7], c1);
        rcm7.mix(s, in);
        return;
      case unitRun9:
        if (s.bpos == 0) rcm9.set(cxt[10], c1);
        rcm9.mix(s, in);
        return;
      case unitRun10:
        if (s.bpos == 0) rcm10.set(cxt[12], c1);
        rcm10.mix(s, in);
        return;
      default: break;
    }
    if constexpr (Full) {
      GeneralModels& g = *general;
      switch (u) {
        case unitSparse: g.sparse.mixPrepared(s, in); break;
        case unitDistance: g.distance.mixPrepared(s, in); break;
        case unitPic: g.pic.mix(s, in); break;
        case unitRecord: g.record.mixPrepared(s, in); break;
        case unitWord: g.word.mixPrepared(s, in); break;
        case unitIndirect: g.indirect.mixPrepared(s, in); break;
        case unitDmc: g.dmc.mix(s, in); break;
        case unitExe:
          if (news.inExe) exe->mixPrepared(s, in);
          break;
        default: break;
      }
    }
  }

  // The general branch with a team: the order-n hashes and the executable
  // model are made ready here, the units run in their groups, and their
  // inputs join the mixer in unit order.
  int teamGeneral(const Stream& s, int lm) {
    Team& t = *team;
    if (s.bpos == 0) {
      const U32 c1 = s.c4 & 255;
      for (int k = 14; k > 0; --k) cxt[k] = cxt[k - 1] * 257 + c1 + 1;
    }
    News& news = t.crew->news();
    news.s = s;
    news.matchLog = U8(lm);
    const bool inExe = news.inExe = Full && segment.inExe();
    if constexpr (Full) {
      if (inExe && !exe) {
        exe.emplace(res);
        exe->shareDraws(&t.board, drawExe);
      }
    }
    t.bit++;
    t.board.begin(t.bit, s.y, t.follows, Full && !inExe ? 1u << drawExe : 0u);
    t.follows = true;
    t.crew->runBit();
    t.pace.tick();
    t.board.end();

    m.add(256);
    for (const InputBuffer& b : t.front) m.add(b.x, b.n);
    const int units = Full ? int(unitCount) : lightUnits;
    for (int u = 0; u < units; ++u) m.add(t.inputs[u].x, t.inputs[u].n);
    int cx[7];
    // The weight sets follow executable segments at every level.
    generalSetContexts(cx, s.c0, s.bpos, s.c4, t.orders, lm, segment.inExe());
    for (int i = 0; i < 7; ++i) m.set(cx[i], generalSetRanges[i]);
    return m.p();
  }

  int teamP(const Stream& s) {
    Team& t = *team;
    if (s.bpos == 0) segment.byteDone(s.c4);
    for (InputBuffer& b : t.front) b.n = 0;
    const int jr = jpeg.mix(s, t.front[0]);
    const int lm = ilog(U16(match.mix(s, t.front[1])));
    const int wb = bmp.mix(s, t.front[2]);
    const int wp = pgm.mix(s, t.front[3]);
    if (jr == 0 && wb <= 0 && wp <= 0) return teamGeneral(s, lm);

    t.board.refill();
    t.follows = false;
    m.update(s.y);
    m.add(256);
    for (const InputBuffer& b : t.front) m.add(b.x, b.n);
    return branches(s, jr, wb, wp);
  }

  // The weight sets of the JPEG and image branches; -1 in the general one.
  int branches(const Stream& s, int jr, int wb, int wp) {
    // A JPEG scan picks its own weight sets; the general models skip the bit.
    if (jr != 0) {
      m.set(1, 8);
      m.set(jr - 1, 257);
      m.set(s.buf(1), 256);
      return m.p();
    }

    // While an image is coded only the models above feed the mixer, and the
    // weight sets follow the position in the image and its neighbours.
    if (wb > 0) {
      if (++col24 == 24) col24 = 0;
      m.set(2, 8);
      m.set(col24, 24);
      m.set((s.buf(3) + s.buf(wb)) >> 4, 32);
      m.set(s.c0, 256);
      return m.p();
    }
    if (wp > 0) {
      if (++col8 == 8) col8 = 0;
      m.set(2, 8);
      m.set(col8, 8);
      m.set((s.buf(wp) + s.buf(1)) >> 4, 32);
      m.set(s.c0, 256);
      return m.p();
    }
    return -1;
  }

 public:
  explicit ModelSet(const Resources& r)
      : res(r),
        cm(r.mem, r.rnd, 1 << (21 + r.level), 9),
        rcm7(r.mem, 1 << (16 + r.level)),
        rcm9(r.mem, 1 << (16 + r.level)),
        rcm10(r.mem, 1 << (16 + r.level)),
        m(mainSink<Sink>(r.mem)),
        jpeg(r),
        match(r),
        bmp(r),
        pgm(r),
        general(Full ? new GeneralModels(r) : nullptr) {
    if (r.threads > 1) share(r.threads);
  }

  // Where the inputs and weight-set choices go.
  Sink& sink() { return m; }

  // Share g of a bit's general work, each unit in two steps so that every
  // map's count of draws is known early; share 0 also trains the mixer.
  void runGroup(int g, const News& news) {
    const std::vector<int>& units = team->plan[size_t(g)];
    for (int u : units) {
      // The coding thread read these lines last bit: ask for them back now,
      // not at the first store.
      InputBuffer& in = team->inputs[u];
      in.n = 0;
      for (int k = 0; k < int(sizeof in); k += 64) __builtin_prefetch(reinterpret_cast<char*>(&in) + k, 1);
    }
    for (int u : units) prepareUnit(u, news);
    if (g == 0) m.update(news.s.y);
    for (int u : units) mixUnit(u, news);
  }

  // Probability (0..4095) that the next bit is 1; called once per coded bit
  // after the stream has taken the bit just coded.
  int p(const Stream& s) {
    if (team) {
      // A bit the team does not pay for runs as one thread runs it, every
      // map drawing in order.
      if (team->pace.team()) {
        team->board.setAlone(false);
        return teamP(s);
      }
      team->board.setAlone(true);
    }
    const int pr = alone(s);
    if (team) team->board.refill();
    return pr;
  }

 private:
  int alone(const Stream& s) {
    if (s.bpos == 0) segment.byteDone(s.c4);

    m.update(s.y);
    m.add(256);

    const int jr = jpeg.mix(s, m);
    const int lm = ilog(U16(match.mix(s, m)));
    const int wb = bmp.mix(s, m);
    const int wp = pgm.mix(s, m);
    if (jr != 0 || wb > 0 || wp > 0) {
      if (team) team->follows = false;
      return branches(s, jr, wb, wp);
    }
    if (team) {
      team->follows = false;
      team->pace.tick();
    }

    // Order-n contexts: the last 0..14 bytes, hashed once per byte.
    if (s.bpos == 0) {
      const U32 c1 = s.c4 & 255;
      for (int k = 14; k > 0; --k) cxt[k] = cxt[k - 1] * 257 + c1 + 1;
      for (int k = 0; k < 7; ++k) cm.set(cxt[k]);
      rcm7.set(cxt[7], int(c1));
      cm.set(cxt[8]);
      rcm9.set(cxt[10], int(c1));
      rcm10.set(cxt[12], int(c1));
      cm.set(cxt[14]);
    }
    const int n = cm.mix(s, m);
    rcm7.mix(s, m);
    rcm9.mix(s, m);
    rcm10.mix(s, m);

    if constexpr (Full) {
      GeneralModels& g = *general;
      g.sparse.mix(s, m, lm, n);
      g.distance.mix(s, m);
      g.pic.mix(s, m);
      g.record.mix(s, m);
      g.word.mix(s, m);
      g.indirect.mix(s, m);
      g.dmc.mix(s, m);
      if (segment.inExe()) {
        if (!exe) {
          exe.emplace(res);
          if (team) exe->shareDraws(&team->board, drawExe);
        }
        exe->mix(s, m);
      }
    }

    int cx[7];
    generalSetContexts(cx, s.c0, s.bpos, s.c4, n, lm, segment.inExe());
    for (int i = 0; i < 7; ++i) m.set(cx[i], generalSetRanges[i]);
    return m.p();
  }
};

}  // namespace vemrik
