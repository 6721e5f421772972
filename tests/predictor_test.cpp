// SPDX-License-Identifier: GPL-3.0-or-later
// The predictor over a run's stream: the stream state it is fed, its first
// probabilities, and the compression pipeline's coding of the same bits.
#include "models/predictor.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/primitives.h"
#include "core/stream.h"
#include "models/pipeline.h"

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

// Takes the probabilities a pipeline codes its bits with.
struct Probabilities {
  std::vector<int> p;
  void code(int, int pr) { p.push_back(pr); }
};

// Bytes that reach the models of every kind a little: text, runs, x86-like
// code and noise.
std::string mixedBytes() {
  std::string b;
  for (int i = 0; i < 3000; ++i) b += "the quick brown fox jumps over the lazy dog "[i % 44];
  for (int i = 0; i < 500; ++i) b += char(i / 50);
  for (int i = 0; i < 2000; ++i) b += char(i % 5 ? 0xe8 : (i * 37) & 255);
  std::mt19937 gen(7);
  for (int i = 0; i < 1000; ++i) b += char(gen() & 255);
  return b;
}

// The compression pipeline's coding thread codes every bit with the
// probability the predictor gives on one thread: both end the models' work
// on a bit in MixAndRefine::next, the pipeline from a record of the models'
// calls and, at levels 4-9, with the context maps' second passes run on the
// coding thread.
template <bool Full>
void expectPipelineCodesAsOneThread(int level, const char* kernel) {
  SCOPED_TRACE(std::string("level ") + std::to_string(level) + ", " + kernel);
  const MixerKernel* k = findMixerKernel(kernel);
  if (!k) return;
  const std::string bytes = mixedBytes();
  std::vector<int> expected;
  {
    RunState run;
    Predictor<Full> pr(Resources{run.mem, run.rnd, level, run.events, *k});
    for (const char c : bytes)
      for (int i = 7; i >= 0; --i) {
        expected.push_back(pr.p());
        codeBit(run.s, pr, U8(c) >> i & 1);
      }
  }
  RunState run;
  Probabilities got;
  {
    Pipeline<Full, Probabilities> ahead(Resources{run.mem, run.rnd, level, run.events, *k}, got, run.s);
    for (const char c : bytes) ahead.put(U8(c));
    ahead.settle();
  }
  ASSERT_EQ(got.p.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(got.p[i], expected[i]) << "bit " << i;
}

TEST(Predictor, ThePipelineCodesWithTheSameProbabilities) {
  for (const char* kernel : {"scalar", "avx512"}) {
    expectPipelineCodesAsOneThread<false>(2, kernel);
    expectPipelineCodesAsOneThread<true>(4, kernel);
  }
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
