// SPDX-License-Identifier: GPL-3.0-or-later
// The context maps: bucket lookup and replacement, run counts, the slots
// prepared for a context seen once, the damping of high-count states, the
// move-to-front bucket hash, and the direct and run maps.
#include "contexts_harness.h"
#include "core/contextmap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <vector>

#include "core/directmap.h"
#include "core/mixer_kernels.h"
#include "core/stream.h"

namespace {

using namespace vemrik;

// --- Bucket lookup ------------------------------------------------------

// A bucket whose slot k has checksum 100 + k, priority prio[k] and data byte
// 6 set to 50 + k.
ContextMap::E bucket(const int (&prio)[7], int recent) {
  ContextMap::E e{};
  for (int k = 0; k < 7; ++k) {
    e.checks[k] = U16(100 + k);
    e.slots[k][0] = U8(prio[k]);
    e.slots[k][6] = U8(50 + k);
  }
  e.recent = U8(recent);
  return e;
}

TEST(ContextMapBucket, LookupHitsAndReplaces) {
  struct Case {
    const char* what;
    int prio[7];
    int recent, check;
    int slot, recentAfter;
    bool kept;  // the slot's bytes survive
  } cases[] = {
      {"hit in the most recent slot", {9, 9, 9, 9, 9, 9, 9}, 0x32, 102, 2, 0x32, true},
      {"hit elsewhere shifts it in", {9, 9, 9, 9, 9, 9, 9}, 0x32, 105, 5, 0x25, true},
      {"hit in the previous slot", {9, 9, 9, 9, 9, 9, 9}, 0x32, 103, 3, 0x23, true},
      {"lowest priority goes", {9, 8, 9, 9, 7, 9, 9}, 0x32, 200, 4, 0xf4, false},
      {"recent slots are protected", {9, 5, 1, 0, 5, 7, 5}, 0x32, 200, 1, 0xf1, false},
      {"lowest index wins a tie", {9, 9, 9, 9, 9, 9, 9}, 0x10, 200, 2, 0xf2, false},
      {"no previous slot after a replacement", {0, 9, 9, 9, 9, 9, 9}, 0xf1, 200, 0, 0xf0, false},
  };
  for (const Case& c : cases) {
    ContextMap::E e = bucket(c.prio, c.recent);
    U8* p = e.lookup(U16(c.check));
    EXPECT_EQ(p, e.slots[c.slot]) << c.what;
    EXPECT_EQ(e.recent, c.recentAfter) << c.what;
    EXPECT_EQ(e.checks[c.slot], c.check) << c.what;
    if (c.kept) {
      EXPECT_EQ(p[6], 50 + c.slot) << c.what;
    } else {
      for (int j = 0; j < 7; ++j) EXPECT_EQ(p[j], 0) << c.what;
    }
  }
}

// --- Run counts ---------------------------------------------------------

TEST(ContextMapRun, CountsClimbAndFallBack) {
  U8 run[2] = {0, 0};
  ContextMap::recordRun(run, 7);
  EXPECT_EQ(run[0], 2);
  EXPECT_EQ(run[1], 7);
  for (int expected = 4; expected <= 254; expected += 2) {
    ContextMap::recordRun(run, 7);
    ASSERT_EQ(run[0], expected);
  }
  ContextMap::recordRun(run, 7);
  EXPECT_EQ(run[0], 254) << "an unbroken run stops at 254";

  ContextMap::recordRun(run, 9);
  EXPECT_EQ(run[0], 1) << "a different byte restarts the count";
  EXPECT_EQ(run[1], 9);
  for (int expected = 3; expected <= 255; expected += 2) {
    ContextMap::recordRun(run, 9);
    ASSERT_EQ(run[0], expected);
  }
  ContextMap::recordRun(run, 9);
  EXPECT_EQ(run[0], 128) << "255 falls back";
  ContextMap::recordRun(run, 9);
  EXPECT_EQ(run[0], 130);
}

// --- Inputs through mix1 ------------------------------------------------

using harness::Inputs;

struct Bit {
  std::vector<int> inputs;
  int seen;
};

// Codes byte through cm as a model does: the contexts are set at bit 0 and
// mix1 is called before every bit with the stream state of that moment.
class Coder {
  int c1 = 0, lastBit = 0;

 public:
  std::vector<Bit> code(ContextMap& cm, const std::vector<U32>& contexts, int byte) {
    for (U32 cx : contexts) cm.set(cx);
    std::vector<Bit> bits;
    int cc = 1;
    for (int bp = 0; bp < 8; ++bp) {
      Inputs in;
      const int seen = cm.mix1(in, cc, bp, c1, lastBit);
      bits.push_back({in.v, seen});
      lastBit = byte >> (7 - bp) & 1;
      cc = cc * 2 + lastBit;
    }
    c1 = byte;
    return bits;
  }
};

// The run input for count rc of a run byte whose next bit is bit.
int runInput(int rc, int bit) {
  const int v = ilog(U16(rc + 1)) << (rc & 1 ? 2 : 3);
  return bit ? v : -v;
}

TEST(ContextMapMix, NewContextAddsNeutralInputs) {
  MemoryAccount mem;
  Random rnd;
  ContextMap cm(mem, rnd, 1 << 16, 2);
  Coder coder;
  for (const Bit& b : coder.code(cm, {11, 22}, 0x5a)) {
    ASSERT_EQ(b.inputs.size(), 12u) << "six inputs per context";
    EXPECT_EQ(b.seen, 0);
    for (int i = 0; i < 12; i += 6) {
      EXPECT_EQ(b.inputs[i], 0) << "no run yet";
      EXPECT_EQ(b.inputs[i + 3], 0);
      EXPECT_EQ(b.inputs[i + 4], b.inputs[i + 2]);
      EXPECT_EQ(b.inputs[i + 5], b.inputs[i + 2]);
    }
  }
  EXPECT_TRUE(coder.code(cm, {}, 0)[0].inputs.empty()) << "contexts last one byte";
}

TEST(ContextMapMix, RunInputFollowsTheRunByte) {
  MemoryAccount mem;
  Random rnd;
  ContextMap cm(mem, rnd, 1 << 16, 1);
  Coder coder;
  const U32 cx = 1234;
  coder.code(cm, {cx}, 0x41);
  std::vector<Bit> bits = coder.code(cm, {cx}, 0x41);
  for (int bp = 0; bp < 8; ++bp) EXPECT_EQ(bits[bp].inputs[0], runInput(2, 0x41 >> (7 - bp) & 1)) << "bit " << bp;
  EXPECT_EQ(coder.code(cm, {cx}, 0x42)[0].inputs[0], runInput(4, 0));
  // 0x42 leaves the run byte 0x41 at bit 6, so the last bit has no run input.
  bits = coder.code(cm, {cx}, 0x42);
  EXPECT_EQ(bits[0].inputs[0], runInput(1, 0)) << "a different byte restarted the run";
  EXPECT_EQ(bits[7].inputs[0], runInput(1, 0));
  bits = coder.code(cm, {cx}, 0x42);
  EXPECT_EQ(bits[0].inputs[0], runInput(3, 0));
}

TEST(ContextMapMix, ContextSeenOnceGetsItsSlotsPrepared) {
  MemoryAccount mem;
  Random rnd;
  ContextMap cm(mem, rnd, 1 << 16, 1);
  Coder coder;
  const int b = 0xb4;  // 1011 0100
  coder.code(cm, {77}, b);
  // The byte that followed a context is recorded at the next byte boundary,
  // after that boundary's own lookup; another context has to come between.
  coder.code(cm, {78}, 0);
  const std::vector<Bit> bits = coder.code(cm, {77}, b);
  for (int bp = 0; bp < 8; ++bp) {
    // Every bit finds the state of one b bit seen: 1 for a 0, 2 for a 1, so
    // the one-sided inputs lean towards that bit.
    EXPECT_EQ(bits[bp].seen, 1) << "bit " << bp;
    const int bit = b >> (7 - bp) & 1;
    const int towards = bits[bp].inputs[bit ? 4 : 5], away = bits[bp].inputs[bit ? 5 : 4];
    EXPECT_GT(towards, 0) << "bit " << bp;
    EXPECT_LT(away, 0) << "bit " << bp;
  }
}

// Runs f and returns the values it drew from rnd (up to 23 of them), found
// through the generator's recurrence x[n] = x[n - 24] ^ x[n - 55].
std::vector<U32> drawsDuring(Random& rnd, const std::function<void()>& f) {
  std::vector<U32> x(55);
  for (U32& v : x) v = rnd();
  f();
  const U32 next = rnd();
  std::vector<U32> drawn;
  for (int k = 0; k < 24; ++k) {
    const U32 predicted = x[x.size() - 24] ^ x[x.size() - 55];
    if (predicted == next) return drawn;
    drawn.push_back(predicted);
    x.push_back(predicted);
  }
  ADD_FAILURE() << "more than 23 draws";
  return drawn;
}

TEST(ContextMapMix, HighStatesAreDampedWithOneDraw) {
  Random rnd;
  for (int s = 0; s < 253; ++s) {
    for (int bit = 0; bit < 2; ++bit) {
      const int ns = State_table[s][bit];
      int got = -1;
      const std::vector<U32> drawn = drawsDuring(rnd, [&] { got = nextStateDamped(s, bit, rnd); });
      ASSERT_EQ(drawn.size(), ns >= 204 ? 1u : 0u) << "state " << s << " bit " << bit;
      const bool damped = ns >= 204 && (drawn[0] << ((452 - ns) >> 3)) != 0;
      EXPECT_EQ(got, damped ? ns - 4 : ns) << "state " << s << " bit " << bit;
      if (ns == 204) {
        EXPECT_EQ(got == 204, (drawn[0] & 1) == 0);
      }
    }
  }
  MemoryAccount mem;
  ContextMap cm(mem, rnd, 1 << 16, 3);
  Coder coder;
  EXPECT_TRUE(drawsDuring(rnd, [&] { coder.code(cm, {1, 2, 3}, 0xff); }).empty()) << "low states draw nothing";
}

// Takes the inputs in room of its own, as the mixer does, so that a map
// runs its kernel's second pass where the kernel has one; a full one has no
// room, as a mixer near its end, and takes them one by one.
struct Room {
  std::vector<short> v;
  bool full = false;
  void add(int x) { v.push_back(short(x)); }
};
short* roomIn(Room& r, int k) {
  if (r.full) return nullptr;
  r.v.resize(r.v.size() + size_t(k));
  return r.v.data() + r.v.size() - size_t(k);
}

// Every kernel's maps give the inputs and counts of the map's own loop, for
// counts of contexts below, at and past a vector's sixteen, over histories
// that climb to the damped states and share buckets, with now and then a
// bit whose sink has no room.
TEST(ContextMapMix, EveryKernelAddsWhatTheLoopAdds) {
  for (const char* name : {"sse2", "avx2", "avx512"}) {
    const MixerKernel* kernel = findMixerKernel(name);
    if (!kernel) continue;
    for (int contexts : {1, ContextMap::fewestForKernel, 5, 16, 17, 40}) {
      MemoryAccount mem;
      Random plainDraws, kernelDraws;
      ContextMap plain(mem, plainDraws, 1 << 12, contexts, *findMixerKernel("scalar"));
      ContextMap tested(mem, kernelDraws, 1 << 12, contexts, *kernel);
      std::mt19937 gen{U32(contexts)};
      int c1 = 0;
      for (int byteNo = 0; byteNo < 3000; ++byteNo) {
        for (int i = 0; i < contexts; ++i) {
          const U32 cx = U32(i << 8 | (i % 3 ? c1 : 0));
          plain.set(cx);
          tested.set(cx);
        }
        const int byte = gen() % 8 ? 'e' : int(gen() % 256);
        int cc = 1, y1 = 0;
        for (int bp = 0; bp < 8; ++bp) {
          Room a, b;
          a.full = b.full = (byteNo + bp) % 5 == 0;
          const int seen = plain.mix1(a, cc, bp, c1, y1);
          ASSERT_EQ(tested.mix1(b, cc, bp, c1, y1), seen) << name << ", " << contexts << " contexts, byte " << byteNo;
          ASSERT_EQ(b.v, a.v) << name << ", " << contexts << " contexts, byte " << byteNo << " bit " << bp;
          y1 = byte >> (7 - bp) & 1;
          cc = cc * 2 + y1;
        }
        c1 = byte;
      }
    }
  }
}

// Takes a map's bits as the compression pipeline's recorder does: keeps what
// each first pass found and gives the count of histories at once, and runs
// the second passes later, in order, as the thread that mixes does.
struct Later {
  struct Taken {
    StateInputs* pass;
    std::vector<U8> states;
    std::vector<U16> runs;
    int bp, cc, y;
  };
  std::vector<Taken> taken;
  // Runs the second passes taken so far into room: their inputs, bit after
  // bit.
  std::vector<short> inputs() {
    std::vector<short> out;
    for (const Taken& b : taken) {
      const int n = int(b.states.size());
      Room room;
      room.full = b.bp % 3 == 0;  // now and then the map's loop
      const int seen = takeInputs(room, MapBit{b.pass, b.states.data(), b.runs.data(), n, b.bp, b.cc, b.y});
      EXPECT_EQ(seen, int(std::count_if(b.states.begin(), b.states.end(), [](U8 s) { return s != 0; })));
      out.insert(out.end(), room.v.begin(), room.v.end());
    }
    taken.clear();
    return out;
  }
};
int takeInputs(Later& m, const MapBit& bit) {
  m.taken.push_back({bit.pass, {bit.states, bit.states + bit.n}, {bit.runs, bit.runs + bit.n}, bit.bp, bit.cc, bit.y});
  return int(std::count_if(bit.states, bit.states + bit.n, [](U8 s) { return s != 0; }));
}

// A map whose sink takes its bits to run their second passes later, some
// bytes later, gives the inputs and counts it gives when each bit's pass
// runs at once: the first pass needs nothing of the second, and the second
// needs nothing of the map but what the first pass found and its own
// tables.
TEST(ContextMapMix, SecondPassesRunLaterGiveWhatTheyGiveAtOnce) {
  for (const int contexts : {3, 9, 20}) {
    MemoryAccount mem;
    Random nowDraws, laterDraws;
    ContextMap now(mem, nowDraws, 1 << 12, contexts, *findMixerKernel("scalar"));
    ContextMap later(mem, laterDraws, 1 << 12, contexts);
    Later sink;
    std::vector<short> expected;
    std::mt19937 gen{U32(contexts)};
    int c1 = 0;
    for (int byteNo = 0; byteNo < 2000; ++byteNo) {
      for (int i = 0; i < contexts; ++i) {
        const U32 cx = U32(i << 8 | (i % 2 ? c1 : 0));
        now.set(cx);
        later.set(cx);
      }
      const int byte = gen() % 4 ? 'a' + int(gen() % 3) : int(gen() % 256);
      int cc = 1, y1 = 0;
      for (int bp = 0; bp < 8; ++bp) {
        Room room;
        const int seen = now.mix1(room, cc, bp, c1, y1);
        ASSERT_EQ(later.mix1(sink, cc, bp, c1, y1), seen) << contexts << " contexts, byte " << byteNo << " bit " << bp;
        expected.insert(expected.end(), room.v.begin(), room.v.end());
        y1 = byte >> (7 - bp) & 1;
        cc = cc * 2 + y1;
      }
      c1 = byte;
      if (byteNo % 7 == 6) {
        ASSERT_EQ(sink.inputs(), expected) << contexts << " contexts, byte " << byteNo;
        expected.clear();
      }
    }
  }
}

// Every kernel's second pass makes the run input the map's loop makes, for
// every run count (the vector kernel looks the weights up by the count's
// quarter), at every bit position, with the bits so far agreeing with the
// run byte and not.
TEST(ContextMapMix, EveryKernelMakesEveryRunInput) {
  constexpr int n = 256;  // one context per run count
  for (const char* name : {"sse2", "avx2", "avx512"}) {
    const MixerKernel* kernel = findMixerKernel(name);
    if (!kernel || !kernel->state_inputs) continue;
    for (const int rb : {0x00, 0x41, 0xa5, 0xff}) {
      for (int bp = 0; bp < 8; ++bp) {
        const int along = (rb + 256) >> (8 - bp);
        for (const int cc : {along, along ^ 1}) {
          if (cc < 1 << bp) continue;  // at bit 0 only cc = 1 exists
          std::vector<U32> table(size_t(256 * n), StateInputs::freshEntry), trained(n), entries(n, StateInputs::freshEntry);
          std::vector<U8> states(n, 0);
          std::vector<U16> runs(n);
          for (int i = 0; i < n; ++i) {
            trained[size_t(i)] = U32(256 * i);
            runs[size_t(i)] = U16(i | rb << 8);
          }
          std::vector<short> out(size_t(6 * n));
          kernel->state_inputs(table.data(), trained.data(), entries.data(), states.data(), runs.data(), bp, cc, n, 0,
                               out.data());
          for (int rc = 0; rc < n; ++rc)
            ASSERT_EQ(out[size_t(6 * rc)], vemrik::runInput(rc, rb, bp, cc))
                << name << ": count " << rc << ", byte " << rb << ", bit " << bp << ", cc " << cc;
        }
      }
    }
  }
}

// --- Bucket hash with move-to-front -------------------------------------

U16 checkOf(const U8* element) { return U16(element[0] | element[1] << 8); }

// With 8 elements there is a single group and hash h has checksum h (h < 2^16).
TEST(BH, EmptyGroupClaimsTheFirstElement) {
  MemoryAccount mem;
  BH<4> bh(mem, 8);
  U8* p = bh[5];
  EXPECT_EQ(checkOf(p - 1), 5);
  EXPECT_EQ(p[1], 0);
  p[1] = 3;
  p[2] = 0xaa;
  EXPECT_EQ(bh[5], p) << "a hit at the front moves nothing";
  EXPECT_EQ(p[2], 0xaa);
}

TEST(BH, HitMovesToFront) {
  MemoryAccount mem;
  BH<4> bh(mem, 8);
  U8* group = bh[1] - 1;
  for (int h = 1; h <= 4; ++h) {
    U8* p = bh[U32(h)];
    ASSERT_EQ(p, group + 1);
    p[1] = U8(10 + h);
    p[2] = U8(20 + h);
  }
  // Now 4, 3, 2, 1 from the front.
  U8* p = bh[2];
  EXPECT_EQ(p, group + 1);
  EXPECT_EQ(p[2], 22) << "data travels with the element";
  const int order[] = {2, 4, 3, 1};
  for (int j = 0; j < 4; ++j) {
    EXPECT_EQ(checkOf(group + 4 * j), order[j]) << "element " << j;
    EXPECT_EQ(group[4 * j + 2], 10 + order[j]) << "element " << j;
  }
}

TEST(BH, FullGroupDropsTheLastOrTheLowerOfTheLastTwo) {
  struct Case {
    int prio6, prio7, survivor;  // survivor: which of elements 6, 7 remains
  } cases[] = {{5, 9, 7}, {9, 5, 6}, {5, 5, 6}};
  for (const Case& c : cases) {
    MemoryAccount mem;
    BH<4> bh(mem, 8);
    U8* group = bh[1] - 1;
    for (int h = 8; h >= 1; --h) bh[U32(h)][1] = 1;  // element j holds hash j + 1
    group[6 * 4 + 2] = U8(c.prio6);
    group[7 * 4 + 2] = U8(c.prio7);
    const U8* p = bh[100];
    EXPECT_EQ(checkOf(p - 1), 100);
    EXPECT_EQ(p[1], 0) << "a new element starts empty";
    for (int j = 1; j < 7; ++j) EXPECT_EQ(checkOf(group + 4 * j), j) << "element " << j;
    EXPECT_EQ(checkOf(group + 4 * 7), c.survivor + 1) << "priorities " << c.prio6 << ", " << c.prio7;
  }
}

// --- Direct map ---------------------------------------------------------

// The direct and run maps read the bit just coded, the partial byte and the
// bit position from a stream, which the tests set directly.
struct MapRun {
  MemoryAccount mem;
  vemrik::History s{mem, 256};
};

TEST(DirectContextMap, LearnsByQuarterSteps) {
  for (int bit = 0; bit < 2; ++bit) {
    MapRun r;
    Stream& s = r.s;
    DirectContextMap d(r.mem, 65536);
    d.set(5);
    s.c0 = 1;
    EXPECT_EQ(d.input(s), stretch(2048)) << "fresh entries give stretch(2048)";
    EXPECT_EQ(stretch(2048), 1);
    s.y = bit;
    s.c0 = 3;
    d.input(s);  // row 5, entry 1 learns the bit
    s.c0 = 1;
    EXPECT_EQ(d.input(s), stretch((32768 + (bit ? 256 : -256)) >> 4)) << "bit " << bit;
  }
}

TEST(DirectContextMap, RowsWrapAtTheTableSize) {
  struct Case {
    int n;
    U32 a, b;
    bool same;
  } cases[] = {{65536, 3, 259, true}, {131072, 3, 259, false}, {131072, 3, 515, true}};
  for (const Case& c : cases) {
    MapRun r;
    Stream& s = r.s;
    DirectContextMap d(r.mem, c.n);
    s.y = 1;
    s.c0 = 1;
    d.set(c.a);
    d.input(s);
    d.input(s);  // entry 1 of row a learns a 1
    d.set(c.b);
    EXPECT_EQ(d.input(s) != stretch(2048), c.same) << "n " << c.n << " rows " << c.a << ", " << c.b;
  }
}

// --- Run map ------------------------------------------------------------

// set is given the byte just completed, which closes the previous context's run.
TEST(RunMap, CountsUpTo255AndRestartsAtOne) {
  MapRun r;
  RunMap rm(r.mem, 1 << 12);
  const U32 cx = 0x1234567;
  rm.set(cx, 0);
  EXPECT_EQ(rm.input(r.s), 0) << "a context never seen adds nothing";
  for (int n = 1; n <= 300; ++n) {
    rm.set(cx, 0xc3);
    ASSERT_EQ(rm.input(r.s), 8 * ilog(U16(std::min(n, 255) + 1))) << "after " << n;
  }
  rm.set(cx, 0x43);
  EXPECT_EQ(rm.input(r.s), -8 * ilog(2)) << "top bit 0 of the new run byte";
}

TEST(RunMap, InputOnlyWhileTheBitsAgree) {
  MapRun r;
  RunMap rm(r.mem, 1 << 12);
  rm.set(9, 0);
  rm.set(9, 0x41);  // 0100 0001
  struct Case {
    int bp, cc, expected;
  } cases[] = {{0, 1, -8 * ilog(2)}, {1, 2, 8 * ilog(2)}, {1, 3, 0}, {7, 0xa0, 8 * ilog(2)}, {7, 0xa1, 0}};
  for (const Case& c : cases) {
    r.s.bpos = c.bp;
    r.s.c0 = c.cc;
    EXPECT_EQ(rm.input(r.s), c.expected) << "bit " << c.bp << " partial byte " << c.cc;
  }
}

}  // namespace
