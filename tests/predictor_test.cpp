// The predictor's stream state and its first probabilities.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "coder/encoder.h"
#include "coder/predictor.h"
#include "core/primitives.h"

namespace {

// Starts a fresh stream over a sized history; the models keep what they
// learnt, which the stream state does not depend on.
void resetStream() {
  if (buf.size() < 65536) buf.setSize(65536);
  y = 0;
  c0 = 1;
  c4 = 0;
  bpos = 0;
  pos = 0;
}

void codeByte(Predictor& pr, int c) {
  for (int i = 7; i >= 0; --i) {
    y = c >> i & 1;
    pr.update();
  }
}

TEST(Predictor, StartsAtOneHalf) { EXPECT_EQ(Predictor().p(), 2048); }

TEST(Predictor, ByteBoundaryAndBitCycle) {
  resetStream();
  Predictor pr;
  const int bits[8] = {0, 1, 0, 0, 0, 0, 0, 1};  // 0x41
  int partial = 1;
  for (int i = 0; i < 8; ++i) {
    y = bits[i];
    pr.update();
    partial = partial * 2 + bits[i];
    EXPECT_EQ(bpos, (i + 1) & 7);
    EXPECT_EQ(c0, bpos == 0 ? 1 : partial);
    EXPECT_EQ(pos, i == 7 ? 1 : 0);
    EXPECT_GE(pr.p(), 0);
    EXPECT_LE(pr.p(), 4095);
  }
  EXPECT_EQ(buf[0], 0x41);
  EXPECT_EQ(c4, 0x41u);
}

TEST(Predictor, LastFourBytes) {
  resetStream();
  Predictor pr;
  for (int c = 1; c <= 5; ++c) codeByte(pr, c);
  EXPECT_EQ(c4, 0x02030405u);
  EXPECT_EQ(pos, 5);
  EXPECT_EQ(buf(5), 1);
}

// A fresh mixer gives 2098 for the second bit (its bias input alone), and the
// fresh refinement maps, nearly the identity, take it to 2097. Needs fresh
// models, so it runs in a new process, and a level without the models whose
// first inputs are not zero.
TEST(Predictor, SecondBitOfAFreshRun) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        resetStream();
        level = 3;
        FILE* f = std::tmpfile();
        Encoder en(COMPRESS, f);  // fills the learning-rate table
        Predictor pr;
        y = 1;
        pr.update();
        std::fclose(f);
        std::fprintf(stderr, "p=%d\n", pr.p());
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "p=2097\n");
}

// Repetition is learnt: after a run of one byte value every bit of the next
// one is predicted confidently.
TEST(Predictor, LearnsARepeatedByte) {
  resetStream();
  FILE* f = std::tmpfile();
  Encoder en(COMPRESS, f);
  Predictor pr;
  for (int i = 0; i < 2000; ++i) codeByte(pr, 'e');
  for (int i = 7; i >= 0; --i) {
    const int bit = 'e' >> i & 1;
    EXPECT_EQ(pr.p() > 2048, bit == 1) << "bit " << i;
    EXPECT_TRUE(bit ? pr.p() > 3800 : pr.p() < 300) << "bit " << i << " p " << pr.p();
    y = bit;
    pr.update();
  }
  std::fclose(f);
}

}  // namespace
