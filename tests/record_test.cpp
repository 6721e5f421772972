// The record model's detection of the record length and its contexts, driven
// byte by byte over a small history.
#include <gtest/gtest.h>

#include <vector>

#include "contexts_harness.h"
#include "models/record.h"

namespace {

using harness::Contexts;
using harness::history;
using harness::push;

// The stream state and the model after byte c.
void feed(RecordContexts& cx, Contexts& sink, int c) {
  sink.v.clear();
  push(c);
  cx.update(sink, sink, sink, sink);
}

// count occurrences of marker, each after spacing - 1 zeros, so that the
// marker recurs spacing bytes apart; runs of zeros never confirm a spacing.
void marks(RecordContexts& cx, int marker, int spacing, int count) {
  Contexts sink;
  for (int i = 0; i < count; ++i) {
    for (int j = 1; j < spacing; ++j) feed(cx, sink, 0);
    feed(cx, sink, marker);
  }
}

TEST(RecordModel, HundredByteRecordsAdoptedAtTheSixteenthConfirmation) {
  history();
  // Start past position 100: a byte first seen at pos 100 would count the
  // initial 0 of its history as an occurrence 100 bytes earlier.
  while (pos < 200) push(0);
  RecordContexts cx;
  Contexts sink;
  for (int k = 0; k < 4; ++k)
    for (int c = 1; c <= 100; ++c) feed(cx, sink, c);
  EXPECT_EQ(cx.confirmations(1) + cx.confirmations(2), 0);
  // From the fifth record on, every byte is its fifth occurrence 100 apart.
  for (int c = 1; c <= 15; ++c) feed(cx, sink, c);
  EXPECT_EQ(cx.length(), 2);
  EXPECT_EQ(cx.candidate(1), 100);
  EXPECT_EQ(cx.confirmations(1), 15);
  feed(cx, sink, 16);
  EXPECT_EQ(cx.length(), 100);
  EXPECT_EQ(cx.confirmations(1), 0);
  // The contexts of this very byte already use the new length.
  EXPECT_EQ(sink.v[11], U32(pos % 100 | 100 << 12));
}

TEST(RecordModel, SpacingsUpToFifteenNeedSevenOccurrences) {
  const struct {
    int spacing, occurrences;
  } cases[] = {{5, 7}, {15, 7}, {16, 5}, {100, 5}};
  for (const auto& t : cases) {
    history();
    RecordContexts cx;
    marks(cx, 'm', t.spacing, t.occurrences - 1);
    EXPECT_EQ(cx.confirmations(1), 0) << "spacing " << t.spacing;
    marks(cx, 'm', t.spacing, 1);
    EXPECT_EQ(cx.candidate(1), t.spacing);
    EXPECT_EQ(cx.confirmations(1), 1) << "spacing " << t.spacing;
  }
}

TEST(RecordModel, CandidateOneWinsWhenBothPassFifteen) {
  history();
  RecordContexts cx;
  marks(cx, 'a', 50, 5);
  // Candidate 1 leads, so a new spacing replaces candidate 2, which is
  // adopted at its sixteenth confirmation and then keeps counting.
  marks(cx, 'b', 100, 36);
  EXPECT_EQ(cx.length(), 100);
  EXPECT_EQ(cx.candidate(2), 100);
  EXPECT_EQ(cx.confirmations(2), 16);
  // On a tie or a lead of candidate 2 a new spacing replaces candidate 1.
  marks(cx, 'c', 30, 19);
  EXPECT_EQ(cx.candidate(1), 30);
  EXPECT_EQ(cx.confirmations(1), 15);
  marks(cx, 'c', 30, 1);
  // Adopting 30 reset the counts, so 100 does not come back.
  EXPECT_EQ(cx.length(), 30);
  EXPECT_EQ(cx.confirmations(1) + cx.confirmations(2), 0);
  marks(cx, 'c', 30, 1);
  EXPECT_EQ(cx.length(), 30);
}

TEST(RecordModel, TwelveContextsInOrder) {
  history();
  RecordContexts cx;
  Contexts sink;
  feed(cx, sink, 'a');
  feed(cx, sink, 'b');
  for (int i = 0; i < 300; ++i) feed(cx, sink, 0);
  feed(cx, sink, 'a');
  feed(cx, sink, 'b');
  // pos is 320; "ab" last ended at pos 18, so both distances are 302: the
  // byte distance saturates at 255, and the log of 302 is 131.
  EXPECT_EQ(sink.v, (std::vector<U32>{0x623f, 0xc2c420, 0x18402,  // cm
                                      0x6362, 0x20061, 0x262,      // cn
                                      0x62ff, 0xc4c220, 0x6261,    // co
                                      0x18402, 0x18802, 0x2000}));  // cp
}

TEST(RecordModel, InputsPerBit) {
  RecordContexts cx;
  harness::expectInputsPerBit(12, [&](ContextMap& cm) { cx.update(cm, cm, cm, cm); },
                              {'r', 'e', 'c', 0, 'r', 'e', 'c', 0, 0xff}, 72);
}

}  // namespace
