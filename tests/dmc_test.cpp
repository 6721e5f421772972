// SPDX-License-Identifier: GPL-3.0-or-later
// The dynamic Markov model on a graph with only a few nodes beyond the initial
// 65536: count predictions, the count cap, cloning, the rebuild once the
// graph is full, and the inputs added per bit.
#include "contexts_harness.h"
#include "models/dmc.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace vemrik;

constexpr int initialNodes = 65536;

DMCNode withCounts(int n0, int n1) {
  DMCNode c{};
  c.setCount(0, n0);
  c.setCount(1, n1);
  return c;
}

TEST(DmcModel, CountPrediction) {
  const struct {
    int n0, n1, p;
  } cases[] = {
      {128, 128, 2048},  // a fresh node
      // One 1 on a fresh node: 4096 * 389 / 522 rounded down. With count0 at
      // 256 instead of the 128 of a fresh node the divisor would be 650.
      {128, 384, 3052},
      {3799 + 256, 0, 5},  // the extreme: count0 at its largest, no 1s
  };
  for (const auto& k : cases) EXPECT_EQ(dmcCountPrediction(withCounts(k.n0, k.n1)), k.p) << k.n0 << "/" << k.n1;
}

TEST(DmcModel, FieldsShareOneWord) {
  DMCNode c = withCounts(0xabc, 0x123);
  c.setState(0x45);
  EXPECT_EQ(c.word, 0x123abc45u);
  EXPECT_EQ(sizeof(DMCNode), 12u);
}

// The first call builds the graph whatever bpos is, then counts its bit at
// the root of block 0. A byte's eight bits then lead from a block's root to
// the root of the block chosen by that byte.
TEST(DmcGraph, FirstCallBuildsAndBytesChooseTheNextTree) {
  for (int v : {0x00, 0x01, 0x41, 0x80, 0xfe, 0xff}) {
    MemoryAccount mem;
    DmcGraph g(mem, initialNodes + 4);
    for (int i = 7; i >= 0; --i) {
      g.update(v >> i & 1, i == 7 ? 5 : (8 - i) & 7);
      if (i == 7) {
        EXPECT_EQ(g.used(), initialNodes);
        EXPECT_EQ(g[0].count(v >> 7), 384);
        EXPECT_EQ(g[0].count(1 - (v >> 7)), 128);
      }
    }
    EXPECT_EQ(g.current(), 256 * ((v >> 1) + 128 * (v & 1))) << "byte " << v;
  }
  MemoryAccount mem;
  DmcGraph g(mem, initialNodes + 4);
  g.update(0, 0);
  EXPECT_EQ(g[256 * 3 + 255].next[0], 256u * 128);
  EXPECT_EQ(g[256 * 3 + 255].next[1], U32(initialNodes));
}

TEST(DmcGraph, CountsGrowUntilAbove3799) {
  const struct {
    int before, after;
  } cases[] = {{3543, 3799}, {3799, 4055}, {3800, 3800}, {4055, 4055}};
  for (const auto& k : cases) {
    MemoryAccount mem;
    DmcGraph g(mem, initialNodes + 4);
    g.update(0, 0);  // builds; node 1 is current
    g[1].setCount(1, k.before);
    g.update(1, 1);
    EXPECT_EQ(g[1].count(1), k.after) << k.before;
    EXPECT_EQ(g.used(), initialNodes);
  }
}

// Node 1 is current with count1 = n; the edge of a 1 leads to node 4, whose
// counts add up to total.
void prepareEdge(DmcGraph& g, int n, int total) {
  g.update(0, 0);
  g[1].setCount(1, n);
  g[4].setCount(0, total - 128);
  g[4].setCount(1, 128);
  g[4].setState(9);
}

TEST(DmcGraph, CloningThresholds) {
  const struct {
    int n, total;
    bool cloned;
  } cases[] = {{384, 4000, false}, {511, 4000, false}, {512, 1280, true},
               {640, 1407, false}, {640, 1408, true},  {640, 4000, true}};
  for (const auto& k : cases) {
    MemoryAccount mem;
    DmcGraph g(mem, initialNodes + 4);
    prepareEdge(g, k.n, k.total);
    g.update(1, 2);
    EXPECT_EQ(g.used(), initialNodes + k.cloned) << k.n << " into " << k.total;
    EXPECT_EQ(g.current(), k.cloned ? initialNodes : 4);
    EXPECT_EQ(g[1].next[1], U32(g.current()));
  }
}

TEST(DmcGraph, CloneTakesItsShareOfTheCounts) {
  MemoryAccount mem;
  DmcGraph g(mem, initialNodes + 4);
  prepareEdge(g, 640, 1408);
  g.update(1, 2);
  // r = 640 * 4096 / 1408 = 1861; each count is split as count * r >> 12.
  const DMCNode& clone = g[initialNodes];
  EXPECT_EQ(clone.count(0), 581);
  EXPECT_EQ(clone.count(1), 58);
  EXPECT_EQ(g[4].count(0), 1280 - 581);
  EXPECT_EQ(g[4].count(1), 128 - 58);
  EXPECT_EQ(clone.state(), 9);
  EXPECT_EQ(clone.next[0], g[4].next[0]);
  EXPECT_EQ(clone.next[1], g[4].next[1]);
  EXPECT_EQ(g[1].count(1), 640 + 256);
}

// With room for one clone, the clone fills the graph. At bpos = 1 the same
// call rebuilds it; otherwise the rebuild waits for the next call at bpos = 1.
TEST(DmcGraph, RebuildOnceFull) {
  for (int bp : {1, 2}) {
    MemoryAccount mem;
    DmcGraph g(mem, initialNodes + 1);
    prepareEdge(g, 640, 1408);
    g[0].setState(7);
    g[1].setState(5);
    g.update(1, bp);
    if (bp == 2) {
      EXPECT_EQ(g.used(), initialNodes + 1);
      EXPECT_EQ(g.current(), initialNodes);
      g.update(0, 3);
      EXPECT_EQ(g.used(), initialNodes + 1);
      g.update(1, 1);
    }
    EXPECT_EQ(g.used(), initialNodes) << "bpos " << bp;
    EXPECT_EQ(g.current(), 2);
    EXPECT_EQ(g[0].count(1), 384);
    EXPECT_EQ(g[0].state(), State_table[7][1]);
    // Edges and counts are reset, bit histories and clones are kept.
    EXPECT_EQ(g[1].next[1], 4u);
    EXPECT_EQ(g[1].count(1), 128);
    // At bpos = 1 the bit is counted after the rebuild, in the root of block 0.
    EXPECT_EQ(g[1].state(), bp == 1 ? 5 : State_table[5][1]);
    EXPECT_EQ(g[4].count(0), 128);
    EXPECT_EQ(g[initialNodes].count(1), 58);
  }
}

using harness::Inputs;

// The model learns the stream's last bit and walks its edge at the stream's
// bit position.
TEST(DmcModel, TwoInputsPerBit) {
  MemoryAccount mem;
  Random rnd;
  Events events;
  DmcModel dmc(Resources{mem, rnd, 0, events, bestMixerKernel()});
  vemrik::History s(mem, 256);
  for (int i = 0; i < 64; ++i) {
    s.update((0x5a >> (i & 7)) & 1);
    Inputs in;
    dmc.mix(s, in);
    ASSERT_EQ(in.v.size(), 2u) << "bit " << i;
    DmcGraph& g = dmc.graph();
    EXPECT_EQ(in.v[1], stretch(dmcCountPrediction(g[g.current()])));
  }
}

}  // namespace
