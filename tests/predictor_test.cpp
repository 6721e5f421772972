// SPDX-License-Identifier: GPL-3.0-or-later
// The predictor over a run's stream: the stream state it is fed, and its first
// probabilities.
#include "models/predictor.h"

#include <gtest/gtest.h>

#include "core/primitives.h"
#include "core/stream.h"

namespace vemrik {
namespace {

// What one run gives its models, with a 64 KiB history.
struct RunState {
  MemoryAccount mem;
  Random rnd;
  Events events;
  vemrik::History s{mem, 1 << 16};
  Resources resources(int level) { return Resources{mem, rnd, level, events, bestMixerKernel()}; }
};

template <class P>
void codeBit(Stream& s, P& pr, int bit) {
  s.update(bit);
  pr.update(s);
}

template <class P>
void codeByte(Stream& s, P& pr, int c) {
  for (int i = 7; i >= 0; --i) codeBit(s, pr, c >> i & 1);
}

TEST(Predictor, StartsAtOneHalf) {
  RunState run;
  EXPECT_EQ(Predictor<false>(run.resources(1)).p(), 2048);
  EXPECT_EQ(Predictor<true>(run.resources(5)).p(), 2048);
}

TEST(Predictor, ByteBoundaryAndBitCycle) {
  RunState run;
  Predictor<true> pr(run.resources(5));
  Stream& s = run.s;
  const int bits[8] = {0, 1, 0, 0, 0, 0, 0, 1};  // 0x41
  int partial = 1;
  for (int i = 0; i < 8; ++i) {
    codeBit(s, pr, bits[i]);
    partial = partial * 2 + bits[i];
    EXPECT_EQ(s.y, bits[i]);
    EXPECT_EQ(s.bpos, (i + 1) & 7);
    EXPECT_EQ(s.c0, s.bpos == 0 ? 1 : partial);
    EXPECT_EQ(s.pos, i == 7 ? 1 : 0);
    EXPECT_GE(pr.p(), 0);
    EXPECT_LE(pr.p(), 4095);
  }
  EXPECT_EQ(s.at(0), 0x41);
  EXPECT_EQ(s.c4, 0x41u);
}

TEST(Predictor, LastFourBytes) {
  RunState run;
  Predictor<true> pr(run.resources(5));
  for (int c = 1; c <= 5; ++c) codeByte(run.s, pr, c);
  EXPECT_EQ(run.s.c4, 0x02030405u);
  EXPECT_EQ(run.s.pos, 5);
  EXPECT_EQ(run.s.buf(5), 1);
}

// A fresh mixer gives 2098 for the second bit (its bias input alone), and the
// fresh refinement maps, nearly the identity, take it to 2097. The models of
// levels 1-3 all start with zero inputs.
TEST(Predictor, SecondBitOfAFreshRun) {
  RunState run;
  Predictor<false> pr(run.resources(3));
  codeBit(run.s, pr, 1);
  EXPECT_EQ(pr.p(), 2097);
}

// Repetition is learnt: after a run of one byte value every bit of the next
// one is predicted confidently, with either set of models.
template <class P>
void expectRepeatedByteLearnt(int level) {
  SCOPED_TRACE(level);
  RunState run;
  P pr(run.resources(level));
  for (int i = 0; i < 2000; ++i) codeByte(run.s, pr, 'e');
  for (int i = 7; i >= 0; --i) {
    const int bit = 'e' >> i & 1;
    EXPECT_EQ(pr.p() > 2048, bit == 1) << "bit " << i;
    EXPECT_TRUE(bit ? pr.p() > 3800 : pr.p() < 300) << "bit " << i << " p " << pr.p();
    codeBit(run.s, pr, bit);
  }
}

TEST(Predictor, LearnsARepeatedByte) {
  expectRepeatedByteLearnt<Predictor<false>>(3);
  expectRepeatedByteLearnt<Predictor<true>>(5);
}

// The memory the models take when a run makes them, at every level: the
// printed memory figure counts it, so it must not move with the code.
TEST(Predictor, MemoryOfEachLevel) {
  const int64_t pinned[10] = {0,         40276232,  46436616,  58757384,   131262148,
                              227731140, 420669124, 806545092, 1578297028, 3121800900};
  for (int level = 1; level <= 9; ++level) {
    RunState run;
    const int64_t before = run.mem.inUse();
    if (level > 3) {
      const Predictor<true> pr(run.resources(level));
    } else {
      const Predictor<false> pr(run.resources(level));
    }
    EXPECT_EQ(run.mem.peak() - before, pinned[level]) << "level " << level;
  }
}

}  // namespace
}  // namespace vemrik
