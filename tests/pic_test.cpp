// SPDX-License-Identifier: GPL-3.0-or-later
// The 1-bit image model driven bit by bit over a zeroed history: the contexts
// of long runs, the rows it reads above the next pixel, and its inputs per bit.
#include "models/pic.h"

#include <gtest/gtest.h>

#include "core/stream.h"

namespace vemrik {
namespace {

struct Count {
  int n = 0;
  void add(int) { ++n; }
};

// A fresh model over a fresh (zeroed) history of 2^16 bytes.
struct PicDriver {
  MemoryAccount mem;
  Random rnd;
  Events events;
  vemrik::History s{mem, 1 << 16};
  PicModel pic{Resources{mem, rnd, 5, events, bestMixerKernel()}};

  // Codes byte c as the predictor does, calling the model after every bit.
  void byte(int c) {
    for (int i = 7; i >= 0; --i) {
      s.update(c >> i & 1);
      Count count;
      pic.mix(s, count);
      ASSERT_EQ(count.n, 3);
    }
  }
  void expectContexts(int c0x, int c1x, int c2x) {
    EXPECT_EQ(pic.context(0), c0x);
    EXPECT_EQ(pic.context(1), c1x);
    EXPECT_EQ(pic.context(2), c2x);
  }
};

TEST(PicModel, LongRuns) {
  PicDriver t;
  for (int i = 0; i < 700; ++i) t.byte(0x00);
  t.expectContexts(0, 256, 512);
  for (int i = 0; i < 700; ++i) t.byte(0xff);
  t.expectContexts(255, 511, 512 + (0x3f ^ 0x3ffe ^ 0x7f00 ^ 0xf800));
}

// A single set pixel, the leftmost of the byte d bytes before the next one:
// for d = 216, 432 and 648 it lies directly above the next pixel in the rows
// one, two and three above; one byte nearer or farther it is out of reach.
TEST(PicModel, ReadsTheRowsAbove) {
  const struct {
    int d, cx[3];
  } cases[] = {
      {215, {0, 256, 512}}, {216, {0x10, 256 + 0x10, 512 + 0x100}}, {217, {0, 256, 512}},
      {431, {0, 256, 512}}, {432, {0, 256 + 0x40, 512 + 0x400}},    {433, {0, 256, 512}},
      {647, {0, 256, 512}}, {648, {0, 256 + 0x80, 512 + 0x2000}},   {649, {0, 256, 512}},
  };
  constexpr int next = 1000;
  for (const auto& k : cases) {
    PicDriver t;
    for (int p = 0; p < next; ++p) t.byte(p == next - k.d ? 0x80 : 0x00);
    SCOPED_TRACE(k.d);
    t.expectContexts(k.cx[0], k.cx[1], k.cx[2]);
  }
}

}  // namespace
}  // namespace vemrik
