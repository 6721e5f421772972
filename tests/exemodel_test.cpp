// SPDX-License-Identifier: GPL-3.0-or-later
// The executable-code model's contexts over a short x86 instruction stream,
// and the inputs it adds per bit.
#include <gtest/gtest.h>

#include "contexts_harness.h"
#include "models/exemodel.h"

namespace {

using namespace vemrik;
using harness::Contexts;
using harness::History;

TEST(ExeModel, PrefixCodes) {
  const struct {
    int c, code;
  } cases[] = {{0x0f, 1}, {0x66, 2}, {0x67, 3}, {0xf3, 0}, {0x00, 0}, {0x65, 0}, {0x68, 0}, {0xf0, 0}};
  for (const auto& t : cases) EXPECT_EQ(prefixCode(t.c), t.code) << "byte " << t.c;
}

TEST(ExeModel, ContextFields) {
  // movzx cx, al with an operand-size prefix: 66 0F B6 C8.
  const History h({0x66, 0x0f, 0xb6, 0xc8});
  const struct {
    int i, x, expected;
  } cases[] = {
      {0, 0, 0x00c84},       // opcode C8, prefix 0F two back, no ModR/M yet
      {1, 0, 0xc0b69},       // opcode B6, ModR/M C8 & C7, prefixes 0F and 66
      {1, 0xc8, 0xc8c0b69},  // the last byte in bits 20-27
      {2, 0, 0x860f2},       // opcode 0F, ModR/M B6 & C7, prefix 66 then 00
      {3, 0, 0x07660},       // opcode 66, ModR/M 0F & C7, zeros before it
  };
  for (const auto& t : cases) EXPECT_EQ(execxt(h.s, t.i, t.x), t.expected) << "i " << t.i;
}

TEST(ExeModel, RepPrefixCountsAsNoPrefix) {
  const History rep({0xf3, 0xa4, 0x90}), none({0x00, 0xa4, 0x90});
  EXPECT_EQ(execxt(rep.s, 1, 0), execxt(none.s, 1, 0));
}

TEST(ExeModel, TwelveContextsLastByteFromTheSixth) {
  const History h({0x55, 0x8b, 0xec, 0x83, 0xec, 0x10, 0x66, 0x0f, 0x6f, 0x45, 0x08, 0x67, 0xe8});
  Contexts sink;
  ExeContexts().update(h.s, sink);
  ASSERT_EQ(sink.v.size(), 12u);
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(sink.v[i] >> 20, i >= 5 ? 0xe8u : 0u) << "context " << i;
    EXPECT_EQ(sink.v[i] & 0xfffff, U32(execxt(h.s, i, 0))) << "context " << i;
  }
}

TEST(ExeModel, InputsPerBit) {
  // push ebp; mov ebp, esp; call +16; ret
  harness::expectInputsPerBit(12, [](const Stream& s, ContextMap& cm) { ExeContexts().update(s, cm); },
                              {0x55, 0x8b, 0xec, 0xe8, 0x10, 0x00, 0x00, 0x00, 0xc3}, 72);
}

}  // namespace
