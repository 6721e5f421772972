// SPDX-License-Identifier: GPL-3.0-or-later
// The orchestration's segment tracking and weight-set groups, the order-n
// model's contexts asked for ahead, and the match model driven bit by bit
// over a small history.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "contexts_harness.h"
#include "core/primitives.h"
#include "core/stream.h"
#include "models/match.h"
#include "models/orders.h"
#include "models/modelset.h"
#include "models/resources.h"
#include "transform/frames.h"

namespace {

using namespace vemrik;

struct Frame {
  int type;
  int length;  // the length field
};

// The contexts the order-n model asks ahead for, given the byte to come,
// are the ones its map and run maps are then given, in their order, byte
// after byte.
TEST(OrderContexts, AheadNamesWhatTheUpdateSets) {
  struct Runs {
    std::vector<U32> v;
    void set(U32 cx, int) { v.push_back(cx); }
  };
  harness::History h;
  OrderContexts cx;
  for (int c : {int('a'), int('b'), 0, 255, int('a'), int('b'), int('c')}) {
    std::vector<U32> asked;
    std::vector<U32> runsAsked;
    cx.ahead(
        U32(c),
        [&](int k, U32 context) {
          EXPECT_EQ(k, int(asked.size()));
          asked.push_back(context);
        },
        [&](int r, U32 context) {
          EXPECT_EQ(r, int(runsAsked.size()));
          runsAsked.push_back(context);
        });
    h.push(c);
    harness::Contexts set;
    Runs run7, run10, run12;
    cx.update(h.s, set, run7, run10, run12);
    EXPECT_EQ(asked, set.v) << "after byte " << c;
    EXPECT_EQ(runsAsked, (std::vector<U32>{run7.v[0], run10.v[0], run12.v[0]})) << "after byte " << c;
  }
}

// Three frames in a row, as the segment writer lays them out: the type, the
// length most significant byte first, then the payload (8 bytes more for EXE).
TEST(SegmentTracker, FollowsDefaultExeAndJpegFrames) {
  const Frame frames[] = {{0, 3}, {2, 258}, {1, 2}, {0, 1}};
  SegmentTracker t;
  U32 last4 = 0;
  auto byte = [&](int c) {
    last4 = last4 << 8 | U32(c);
    t.byteDone(last4);
  };
  int previousType = 0;
  for (const Frame& f : frames) {
    EXPECT_EQ(t.size, 0);
    EXPECT_EQ(t.filetype, previousType);  // the type changes only at a type byte
    byte(f.type);
    EXPECT_EQ(t.filetype, f.type);
    EXPECT_EQ(t.inExe(), f.type == 2);
    EXPECT_EQ(t.size, -1);
    for (int shift = 24; shift >= 0; shift -= 8) byte(f.length >> shift & 255);
    const int payload = f.length + (f.type == 2 ? 8 : 0);
    EXPECT_EQ(t.size, payload);
    for (int left = payload - 1; left >= 0; --left) {
      byte(0x55);
      ASSERT_EQ(t.size, left);
      ASSERT_EQ(t.filetype, f.type);
    }
    previousType = f.type;
  }
}

constexpr U32 sampleC4 = 0x8180c3a5;  // c1 = 0xa5, c2 = 0xc3, c3 = 0x80, c4 >> 31 = 1

TEST(WeightSets, GroupsFitTheMixer) {
  int total = 0;
  for (int r : generalSetRanges) total += r;
  EXPECT_EQ(total, 264 + 5 * 256 + 1536);
  EXPECT_LE(total, 3088);
  const U32 c4s[] = {0, 0xffffffff, sampleC4, 0x7f7f7f7f};
  for (int bp = 0; bp < 8; ++bp)
    for (int partial = 1 << bp; partial < 2 << bp; ++partial)
      for (U32 c : c4s)
        for (int n : {0, 1, 9})
          for (bool exe : {false, true}) {
            int cx[7];
            generalSetContexts(cx, partial, bp, c, n, 255, exe);
            for (int i = 0; i < 7; ++i) {
              ASSERT_GE(cx[i], 0);
              ASSERT_LT(cx[i], generalSetRanges[i]) << "group " << i << " bpos " << bp;
            }
          }
}

TEST(WeightSets, ContextsAtEachBitPosition) {
  struct Case {
    int c0, bpos, n;
    bool exe;
    int expected[7];
  };
  // c1 >> 5 = 5 and c2 >> 5 = 6 in the last group at bits 1..7.
  const Case cases[] = {
      {1, 0, 5, true, {173, 1, 3 + 40 + 128, 195, 128, 77, 160 + 12 + 2 + 1}},
      {2, 1, 1, false, {173, 2, 40, 195, 128, 77, 64 + 256 + 53}},  // top bit of c3 only
      {3, 1, 0, false, {173, 3, 40, 195, 128, 77, 192 + 256 + 53}},
      {6, 2, 2, false, {173, 6, 40, 195, 128, 77, 128 + 512 + 53}},
      {13, 3, 3, false, {173, 13, 41, 195, 128, 77, 128 + 768 + 53}},
      {16, 4, 9, false, {173, 16, 47, 195, 128, 77, 0 + 1024 + 53}},
      {45, 5, 4, false, {173, 45, 42, 195, 128, 77, 64 + 1280 + 53}},
      {127, 6, 4, false, {173, 127, 42, 195, 128, 77, 192 + 1280 + 53}},
      {255, 7, 4, false, {173, 255, 42, 195, 128, 77, 192 + 1280 + 53}},
  };
  for (const Case& k : cases) {
    int cx[7];
    generalSetContexts(cx, k.c0, k.bpos, sampleC4, k.n, 77, k.exe);
    for (int i = 0; i < 7; ++i) EXPECT_EQ(cx[i], k.expected[i]) << "bpos " << k.bpos << " group " << i;
  }
  int cx[7];
  generalSetContexts(cx, 1, 0, 0x00004141, 0, 0, false);
  EXPECT_EQ(cx[2], 64 + 8 * 2);  // c1 = c2
}

// Records the inputs of one call.
using harness::Inputs;

// Drives a stream as the predictor does, over a zeroed history of 2^18
// bytes, and calls a fresh match model after every bit. At level 1 the
// model's table has 2^17 entries and its hash reaches 6 bytes back, far
// enough that zeros after a 1 never hash like the zeros at the start of the
// data (at level 0 the 1 would leave no trace in the sixth byte back).
class MatchModelTest : public ::testing::Test {
 protected:
  MemoryAccount mem;
  Random rnd;
  Events events;
  MatchModel mm{Resources{mem, rnd, 1, events, bestMixerKernel()}};
  std::optional<History> s{std::in_place, mem, 1 << 18};
  Inputs in;
  int result = -1;

  // A zeroed history of n bytes instead, before the first bit.
  void useHistory(int n) { s.emplace(mem, n); }
  void bit(int b) {
    s->update(b);
    in.v.clear();
    result = mm.mix(*s, in);
    ASSERT_EQ(in.v.size(), 3u);
  }
  void byte(int c) {
    for (int i = 7; i >= 0; --i) bit(c >> i & 1);
  }
  void bytes(const char* s) {
    while (*s) byte(U8(*s++));
  }
  bool predicting() const { return in.v[0] != 0; }
};

TEST_F(MatchModelTest, NoCandidateBeforeTheFirstByte) {
  for (int b : {1, 0, 1, 1, 0, 0, 1, 0}) {
    bit(b);
    EXPECT_EQ(in.v[0], 0);
    EXPECT_EQ(in.v[1], 0);
    EXPECT_EQ(result, 0);
  }
  EXPECT_EQ(mm.length(), 0);
}

TEST_F(MatchModelTest, PredictsTheByteAfterARepeat) {
  bytes("UVWXYZ-abc|UVWXYZ");
  EXPECT_EQ(mm.predicted(), 6);
  EXPECT_EQ(mm.length(), 6);
  EXPECT_EQ(result, 6);
  // '-' = 0x2d: its first bit is 0.
  EXPECT_EQ(in.v[0], -ilog(6) * 4);
  EXPECT_EQ(in.v[1], -6 * 64);
  byte('-');
  EXPECT_EQ(result, 7);
  EXPECT_EQ(in.v[1], -7 * 64);  // 'a' = 0x61 starts with a 0 too
}

// The byte after the match differs only in its last bit: the match still
// predicts at bit 7, is extended at the boundary, and only then dropped.
TEST_F(MatchModelTest, MissInTheLastBitOfAByte) {
  bytes("UVWXYZ-abc|UVWXYZ");
  for (int i = 7; i >= 1; --i) {
    bit('-' >> i & 1);
    EXPECT_TRUE(predicting()) << "bit " << i;
  }
  bit(('-' ^ 1) & 1);
  EXPECT_EQ(result, 7);
  EXPECT_EQ(mm.length(), 0);
  EXPECT_EQ(in.v[0], 0);
  EXPECT_EQ(in.v[1], 0);
}

// A candidate exactly one history length back is not used (its bytes are
// the current ones, so it would look like a huge match), but its entry now
// points at the newer occurrence, which the next repeat finds.
TEST_F(MatchModelTest, TooFarBackIsIgnoredButOverwritten) {
  const int n = 256;
  useHistory(n);
  bytes("UVWXYZ");
  for (int i = 6; i < n; ++i) byte(0);
  bytes("UVWXYZ");
  EXPECT_EQ(s->pos - 6, n);
  EXPECT_EQ(mm.length(), 0);
  EXPECT_EQ(result, 0);
  EXPECT_FALSE(predicting());
  bytes("qqqqqqqqUVWXYZ");
  EXPECT_EQ(mm.predicted(), n + 6);
  EXPECT_EQ(mm.length(), 6);
}

// Two runs of 66000 zeros, each ended by a 1. The second 1 ends the match of
// zeros in its last bit: the extension reports 65535 and the match is
// dropped. The lookup one byte later counts up to the cap; the next extension
// reports one more, clipped back as soon as the match predicts.
TEST_F(MatchModelTest, LengthIsCappedAt65534) {
  for (int run = 0; run < 2; ++run) {
    for (int i = 0; i < 66000; ++i) byte(0);
    byte(1);
  }
  EXPECT_EQ(result, maxMatchLength + 1);
  EXPECT_FALSE(predicting());
  byte(0);
  EXPECT_EQ(result, maxMatchLength);
  EXPECT_EQ(in.v[0], -ilog(maxMatchLength) * 4);
  EXPECT_EQ(in.v[1], -2048);
  byte(0);
  EXPECT_EQ(result, maxMatchLength + 1);
  EXPECT_EQ(mm.length(), maxMatchLength);
  EXPECT_EQ(in.v[1], -2048);
}

}  // namespace
