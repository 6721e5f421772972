// SPDX-License-Identifier: GPL-3.0-or-later
// The record model's detection of the record length and its contexts, driven
// byte by byte over a small history.
#include <gtest/gtest.h>

#include <vector>

#include "contexts_harness.h"
#include "models/record.h"

namespace {

using namespace vemrik;
using harness::Contexts;
using harness::History;

// A history and the record model's contexts over it.
struct Records {
  History h;
  RecordContexts cx{h.mem};
  Contexts sink;  // the contexts of the last byte

  // The stream state and the model after byte c.
  void feed(int c) {
    sink.v.clear();
    h.push(c);
    cx.update(h.s, sink, sink, sink, sink);
  }

  // count occurrences of marker, each after spacing - 1 zeros, so that the
  // marker recurs spacing bytes apart; runs of zeros never confirm a spacing.
  void marks(int marker, int spacing, int count) {
    for (int i = 0; i < count; ++i) {
      for (int j = 1; j < spacing; ++j) feed(0);
      feed(marker);
    }
  }
};

TEST(RecordModel, HundredByteRecordsAdoptedAtTheSixteenthConfirmation) {
  Records r;
  // Start past position 100: a byte first seen at pos 100 would count the
  // initial 0 of its history as an occurrence 100 bytes earlier.
  while (r.h.s.pos < 200) r.h.push(0);
  const RecordContexts& cx = r.cx;
  for (int k = 0; k < 4; ++k)
    for (int c = 1; c <= 100; ++c) r.feed(c);
  EXPECT_EQ(cx.confirmations(1) + cx.confirmations(2), 0);
  // From the fifth record on, every byte is its fifth occurrence 100 apart.
  for (int c = 1; c <= 15; ++c) r.feed(c);
  EXPECT_EQ(cx.length(), 2);
  EXPECT_EQ(cx.candidate(1), 100);
  EXPECT_EQ(cx.confirmations(1), 15);
  r.feed(16);
  EXPECT_EQ(cx.length(), 100);
  EXPECT_EQ(cx.confirmations(1), 0);
  // The contexts of this very byte already use the new length.
  EXPECT_EQ(r.sink.v[11], U32(r.h.s.pos % 100 | 100 << 12));
}

TEST(RecordModel, SpacingsUpToFifteenNeedSevenOccurrences) {
  const struct {
    int spacing, occurrences;
  } cases[] = {{5, 7}, {15, 7}, {16, 5}, {100, 5}};
  for (const auto& t : cases) {
    Records r;
    r.marks('m', t.spacing, t.occurrences - 1);
    EXPECT_EQ(r.cx.confirmations(1), 0) << "spacing " << t.spacing;
    r.marks('m', t.spacing, 1);
    EXPECT_EQ(r.cx.candidate(1), t.spacing);
    EXPECT_EQ(r.cx.confirmations(1), 1) << "spacing " << t.spacing;
  }
}

TEST(RecordModel, CandidateOneWinsWhenBothPassFifteen) {
  Records r;
  const RecordContexts& cx = r.cx;
  r.marks('a', 50, 5);
  // Candidate 1 leads, so a new spacing replaces candidate 2, which is
  // adopted at its sixteenth confirmation and then keeps counting.
  r.marks('b', 100, 36);
  EXPECT_EQ(cx.length(), 100);
  EXPECT_EQ(cx.candidate(2), 100);
  EXPECT_EQ(cx.confirmations(2), 16);
  // On a tie or a lead of candidate 2 a new spacing replaces candidate 1.
  r.marks('c', 30, 19);
  EXPECT_EQ(cx.candidate(1), 30);
  EXPECT_EQ(cx.confirmations(1), 15);
  r.marks('c', 30, 1);
  // Adopting 30 reset the counts, so 100 does not come back.
  EXPECT_EQ(cx.length(), 30);
  EXPECT_EQ(cx.confirmations(1) + cx.confirmations(2), 0);
  r.marks('c', 30, 1);
  EXPECT_EQ(cx.length(), 30);
}

TEST(RecordModel, TwelveContextsInOrder) {
  Records r;
  r.feed('a');
  r.feed('b');
  for (int i = 0; i < 300; ++i) r.feed(0);
  r.feed('a');
  r.feed('b');
  // pos is 320; "ab" last ended at pos 18, so both distances are 302: the
  // byte distance saturates at 255, and the log of 302 is 131.
  EXPECT_EQ(r.sink.v, (std::vector<U32>{0x623f, 0xc2c420, 0x18402,    // cm
                                        0x6362, 0x20061, 0x262,       // cn
                                        0x62ff, 0xc4c220, 0x6261,     // co
                                        0x18402, 0x18802, 0x2000}));  // cp
}

TEST(RecordModel, InputsPerBit) {
  MemoryAccount mem;
  RecordContexts cx(mem);
  harness::expectInputsPerBit(12, [&](const Stream& s, ContextMap& cm) { cx.update(s, cm, cm, cm, cm); },
                              {'r', 'e', 'c', 0, 'r', 'e', 'c', 0, 0xff}, 72);
}

}  // namespace
