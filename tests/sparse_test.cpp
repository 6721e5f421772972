// SPDX-License-Identifier: GPL-3.0-or-later
// The contexts of the sparse, distance and indirect models, driven byte by
// byte over a small history, and the inputs each adds per bit.
#include <gtest/gtest.h>

#include <vector>

#include "contexts_harness.h"
#include "models/distance.h"
#include "models/indirect.h"
#include "models/sparse.h"

namespace {

using namespace vemrik;
using harness::Contexts;
using harness::expectInputsPerBit;
using harness::History;

TEST(SparseModel, CharacterClasses) {
  const struct {
    int c, k;
  } cases[] = {{' ', 0},  {'\t', 3}, {'a', 1},  {'b', 0},  {'Y', 1},  {'Z', 0},  {'!', 2},
               {'}', 2},  {'~', 0},  {'[', 2},  {'1', 4},  {0x0b, 3}, {0x0d, 3}, {0x0a, 0},
               {0x81, 4}, {0xff, 4}, {0x7f, 4}, {0x00, 0}, {0x01, 4}, {'@', 0},  {'?', 2}};
  for (const auto& t : cases) EXPECT_EQ(charClass(t.c), t.k) << "byte " << t.c;
}

TEST(SparseModel, ClassSequenceShiftsOutOldClasses) {
  History h;
  SparseContexts cx;
  Contexts sink;
  for (int c : {' ', '\t', 'a', 'b'}) {
    h.push(c);
    cx.update(h.s, sink, 0, 0);
  }
  EXPECT_EQ(cx.classes(), 0u << 9 | 3u << 6 | 1u << 3 | 0u);
  // Eleven classes of 3 bits overflow 32 bits: only the last ten and a bit remain.
  for (int i = 0; i < 11; ++i) {
    h.push(0x81);
    cx.update(h.s, sink, 0, 0);
  }
  EXPECT_EQ(cx.classes(), 0x24924924u);
}

TEST(SparseModel, FortyContextsInOrder) {
  const History h({0x18, 0x27, 0x36, 0x45, 0x54, 0x63, 0x72, 0x81});
  SparseContexts cx;
  Contexts sink;
  cx.update(h.s, sink, 0x35, 7);
  ASSERT_EQ(sink.v.size(), 40u);
  const std::vector<U32> head = {0x00607080, 0x50607081, 0x00607082, 0x50607083, 0x00606084,
                                 0x40606085, 0x00607087, 0x35,       7,          0x00630081,
                                 0x54000081, 0x4581,     0x3681,     0x3663,     0x1854};
  EXPECT_EQ(std::vector<U32>(sink.v.begin(), sink.v.begin() + 15), head);
  // Pairs at i = 1 and i = 7; buf(9) and buf(10) are zeros.
  EXPECT_EQ(sink.v[15], 0x7263u);
  EXPECT_EQ(sink.v[16], 0x7254u);
  EXPECT_EQ(sink.v[17], 0x8135u);
  EXPECT_EQ(sink.v[33], 0x1800u);
  EXPECT_EQ(sink.v[34], 0x1800u);
  EXPECT_EQ(sink.v[35], 0x2735u);
  // The class of 0x81 (odd, not ASCII) is 4, taken in before these four.
  EXPECT_EQ(sink.v[36], 4u);
  EXPECT_EQ(sink.v[37], 0x481u);
  EXPECT_EQ(sink.v[38], 0x87263u);
  EXPECT_EQ(sink.v[39], 0xc0e10004u);
}

TEST(DistanceModel, DistancesToMarkedBytes) {
  // A stream of its own: the data starts at position 0, so all distances count from 0.
  MemoryAccount mem;
  vemrik::History s(mem, 1 << 16);
  DistanceContexts cx;
  const struct {
    int c, times;
    U32 expected[3];
  } cases[] = {
      {'x', 1, {0x7801, 0x7801, 265287}},  // every distance is pos
      {0x00, 1, {0x0000, 0x0002, 234567}},
      {' ', 1, {0x2001, 0x2000, 242759}},
      {'\n', 1, {0x0a02, 0x0a01, 237127}},
      {0xff, 1, {0xff03, 0xff02, 299847}},
      {0x0d, 1, {0x0d04, 0x0d03, 237895}},
      // Capped at 255, which is ORed into the offset context, not added.
      {'y', 300, {0x79ff, 0x79ff, 265727}},
  };
  for (const auto& t : cases) {
    Contexts sink;
    for (int i = 0; i < t.times; ++i) {
      sink.v.clear();
      s.pushByte(t.c);
      cx.update(s, sink);
    }
    EXPECT_EQ(sink.v, std::vector<U32>(t.expected, t.expected + 3)) << "after byte " << t.c;
  }
}

TEST(IndirectModel, TablesAreReadAfterTheirUpdates) {
  History h;
  IndirectContexts cx(h.mem);
  Contexts sink;
  for (int c : {'a', 'b', 'c', 'a', 'b'}) {
    sink.v.clear();
    h.push(c);
    cx.update(h.s, sink);
  }
  // 'c' followed 'b' before, and 'c' followed "ab".
  EXPECT_EQ(sink.v, (std::vector<U32>{0x6362, 0x6362, 0x6362, 0x6300, 0x636162, 0x636162}));
  EXPECT_EQ(cx.followers('a'), 0x6262u);
  EXPECT_EQ(cx.followers('a', 'b'), 0x63);
  EXPECT_EQ(cx.followers('c', 'a'), 0x62);
}

TEST(IndirectModel, RepeatedByteReadsTheEntryJustUpdated) {
  History h;
  IndirectContexts cx(h.mem);
  const std::vector<U32> expected[] = {
      {0x0078, 0x000078, 0x000078, 0x0000, 0x000078, 0x000078},  // after 0 0 'x'
      {0x7878, 0x007878, 0x007878, 0x7800, 0x007878, 0x007878},  // b1 = b2: t1 just updated
      {0x7878, 0x787878, 0x787878, 0x7800, 0x787878, 0x787878},  // b1 = b2 = b3: t2 too
      {0x7878, 0x787878, 0x78787878, 0x7800, 0x787878, 0x78787878},
      {0x7878, 0x787878, 0x78787878, 0x7800, 0x787878, 0x78787878},  // 32 and 16 bits kept
  };
  for (const auto& e : expected) {
    Contexts sink;
    h.push('x');
    cx.update(h.s, sink);
    EXPECT_EQ(sink.v, e);
  }
  EXPECT_EQ(cx.followers('x'), 0x78787878u);
  EXPECT_EQ(cx.followers('x', 'x'), 0x7878);
}

constexpr std::initializer_list<int> text = {'T', 'h', 'e', ' ', 'e', 'n', 'd'};

TEST(SparseModel, InputsPerBit) {
  SparseContexts cx;
  expectInputsPerBit(48, [&](const Stream& s, ContextMap& cm) { cx.update(s, cm, 20, 3); }, text, 240);
}

TEST(DistanceModel, InputsPerBit) {
  DistanceContexts cx;
  expectInputsPerBit(3, [&](const Stream& s, ContextMap& cm) { cx.update(s, cm); }, text, 18);
}

TEST(IndirectModel, InputsPerBit) {
  MemoryAccount mem;
  IndirectContexts cx(mem);
  expectInputsPerBit(6, [&](const Stream& s, ContextMap& cm) { cx.update(s, cm); }, text, 36);
}

}  // namespace
