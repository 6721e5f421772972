// SPDX-License-Identifier: GPL-3.0-or-later
// Numeric tables, the hash, the generator, the counted containers and the
// stream's history ring.
#include <gtest/gtest.h>

#include <utility>

#include "core/primitives.h"
#include "core/stream.h"

namespace vemrik {
namespace {

// Inputs past either end clamp: 2048 gives 4095 and -2048 gives 0, values that 2047 and -2047 just
// miss. The loop runs from -2100 to 2100 so that it crosses both clamps as well as the curve
// between them.
TEST(Squash, StatedValuesAndMonotone) {
  EXPECT_EQ(squash(2048), 4095);
  EXPECT_EQ(squash(-2048), 0);
  EXPECT_EQ(squash(-2047), 1);
  EXPECT_EQ(squash(2047), 4094);
  EXPECT_EQ(squash(0), 2047);
  EXPECT_EQ(squash(4), 2063);
  EXPECT_EQ(squash(13), 2098);
  for (int d = -2100; d < 2100; ++d) EXPECT_LE(squash(d), squash(d + 1)) << d;
}

TEST(Stretch, InvertsSquash) {
  const int cases[][2] = {{0, -2047}, {1, -2047}, {2, -1984}, {2047, 0}, {2048, 1}, {4094, 1984}, {4095, 2047}};
  for (const auto& c : cases) EXPECT_EQ(stretch(c[0]), c[1]) << c[0];
  // Several x can share one squash value and stretch returns the lowest of them, so the round trip
  // may fall but not rise: squash(-1985) is 1, and stretch(1) is -2047.
  for (int x = -2047; x <= 2047; ++x) EXPECT_LE(stretch(squash(x)), x) << x;
  // The smallest x with squash(x) >= p.
  for (int p = 1; p < 4095; ++p) {
    // 4095 stays out of this loop because stretch caps at 2047, where squash reaches only 4094.
    const int x = stretch(p);
    EXPECT_GE(squash(x), p);
    if (x > -2047) {
      EXPECT_LT(squash(x - 1), p);
    }
  }
}

// ilog is 16 * log2(x) rounded down, with 0 mapped to 0: for 10, 16 * 3.32 gives 53. llog carries
// the scale past 16 bits by shifting the argument down and adding 16 per bit shifted: 0x1000000 is
// 2^24, so 256 + 128 = 384 = 16 * 24.
TEST(Ilog, StatedValues) {
  const int cases[][2] = {{0, 0},     {1, 0},     {2, 16},     {3, 25},    {4, 32},
                          {10, 53},   {255, 127}, {256, 128},  {1000, 159}, {65535, 255}};
  for (const auto& c : cases) EXPECT_EQ(ilog(U16(c[0])), c[1]) << c[0];
  EXPECT_EQ(llog(0x1000000), 256 + ilog(256));
  EXPECT_EQ(llog(0x10000), 128 + ilog(256));
  EXPECT_EQ(llog(1000), ilog(1000));
}

// The values fit 16384 / (2n + 3) in integer division: n = 0 gives 16384 / 3 = 5461, and n = 1023
// gives 16384 / 2049 = 7.
TEST(Dt, ReciprocalOfTheCount) {
  const int cases[][2] = {{0, 5461}, {1, 3276}, {2, 2340}, {600, 13}, {1023, 7}};
  for (const auto& c : cases) EXPECT_EQ(dt(c[0]), c[1]) << c[0];
}

TEST(Hash, DefaultArgumentsFoldToConstants) {
  const U32 a = 0x12345678, b = 0x9abcdef0, c = 77;
  // An omitted c counts as 0xFFFFFFFF, not 0. Multiplied by 50004239 modulo 2^32 that is
  // -50004239, exactly the gap between the two added constants; likewise 0x0BFFFFFF is 0x04000000
  // ^ (0xFFFFFFFF >> 4).
  const U32 h2 = a * 200002979u + b * 30005491u + U32(-230011545);
  EXPECT_EQ(hash(a, b), h2 ^ h2 >> 9 ^ a >> 2 ^ b >> 3 ^ 0x0BFFFFFFu);
  const U32 h3 = a * 200002979u + b * 30005491u + c * 50004239u + U32(-180007306);
  EXPECT_EQ(hash(a, b, c), h3 ^ h3 >> 9 ^ a >> 2 ^ b >> 3 ^ c >> 4 ^ 0x04000000u);
  EXPECT_EQ(hash(0, 0, 0, 0, 0), 0u);
}

TEST(Random, LaggedFibonacciSequence) {
  U32 t[64];
  t[0] = 123456789;
  t[1] = 987654321;
  for (int j = 0; j < 62; ++j) t[j + 2] = t[j + 1] * 11 + (t[j] * 23 >> 4);
  Random r;
  for (int i = 1; i < 300; ++i) {
    // The mask also wraps negative lags: at i = 1 the sources are slots 41 and 10. Running to 299
    // goes round the 64 words more than four times, so generated words feed later ones.
    t[i & 63] = t[(i - 24) & 63] ^ t[(i - 55) & 63];
    ASSERT_EQ(r(), t[i & 63]) << i;
  }
}

TEST(Array, AccountingAndAlignment) {
  MemoryAccount mem, other;
  const int64_t before = mem.inUse();
  EXPECT_EQ(before, fixedTableBytes) << "an account starts with the fixed tables";
  EXPECT_EQ(mem.peak(), fixedTableBytes);
  {
    Array<int> none(mem, 0), negative(mem, -5);
    EXPECT_EQ(none.data(), nullptr);
    EXPECT_EQ(negative.data(), nullptr);
    EXPECT_EQ(mem.inUse(), before);

    // An explicit alignment costs that many extra bytes in the account: 10 * 4 for the elements
    // plus 64.
    Array<U32, 64> aligned(mem, 10);
    EXPECT_EQ(mem.inUse(), before + 40 + 64);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(aligned.data()) % 64, 0u);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(aligned[i], 0u);
    // A move hands the block over; only one of the two gives it back.
    const U32* block = aligned.data();
    Array<U32, 64> moved(std::move(aligned));
    EXPECT_EQ(moved.data(), block);
    EXPECT_EQ(aligned.data(), nullptr);
    EXPECT_EQ(mem.inUse(), before + 40 + 64);
    Array<short, 16> vec(mem, 8);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(vec.data()) % 16, 0u);
    EXPECT_EQ(mem.inUse(), before + 104 + 16 + 16);
  }
  EXPECT_EQ(mem.inUse(), before);
  // The peak outlives the release: 40 + 64 for the moved block, counted once, plus 16 + 16 for vec
  // makes 136.
  EXPECT_EQ(mem.peak(), before + 136);
  EXPECT_EQ(other.inUse(), fixedTableBytes) << "accounts are independent";
  EXPECT_EQ(other.peak(), fixedTableBytes);
}

TEST(Array, GrowthAndResize) {
  MemoryAccount mem;
  const int64_t before = mem.inUse();
  {
    Array<int> a(mem);
    const int capacities[] = {1, 2, 4, 4, 8, 8, 8, 8, 16};
    for (int i = 0; i < 9; ++i) {
      a.push_back(i * 10);
      EXPECT_EQ(a.size(), i + 1);
      EXPECT_EQ(a.capacity(), capacities[i]);
    }
    // Only the current block of 16 ints is counted, so each smaller block was given back as the
    // array grew.
    EXPECT_EQ(mem.inUse(), before + 16 * 4);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(a[i], i * 10);
    // Shrinking keeps the block and what lies beyond the new count.
    const int* block = a.data();
    a.resize(3);
    EXPECT_EQ(a.data(), block);
    EXPECT_EQ(a.size(), 3);
    // Growing within the capacity of 16 does not clear anything, so the old 80 shows again;
    // callers cannot expect zeros here.
    a.resize(9);
    EXPECT_EQ(a[8], 80);
    a.pop_back();
    EXPECT_EQ(a.size(), 8);
  }
}

// Blocks of every kind (allocated, mapped, mapped in large pages) come zeroed,
// keep their contents across a resize from one kind to another, and count in
// the account alike.
TEST(Array, LargeBlocksInEitherPageSize) {
  int64_t counted[2][2];
  for (bool large : {false, true}) {
    MemoryAccount mem;
    // Set before the arrays exist, so that both are allocated under this setting.
    detail::AccountKeeper::setLargePages(mem, large);
    {
      Array<U32, 64> a(mem, 1000);
      for (int i = 0; i < 1000; ++i) a[i] = U32(i * 7);
      a.resize(3 << 20);  // 12 MiB: mapped
      EXPECT_EQ(reinterpret_cast<uintptr_t>(a.data()) % 64, 0u);
      for (int i = 0; i < 1000; ++i) ASSERT_EQ(a[i], U32(i * 7)) << large;
      for (int i = 1000; i < (3 << 20); i += 4093) ASSERT_EQ(a[i], 0u) << large;
      a[(3 << 20) - 1] = 1;
      Array<U8> b(mem, 5 << 20);
      b[(5 << 20) - 1] = 9;
      EXPECT_EQ(b[0], 0);
      // Taken while both blocks are live; the second figure, after the scope, shows that releasing
      // them balances alike in both modes.
      counted[large][0] = mem.inUse();
    }
    counted[large][1] = mem.inUse();
  }
  EXPECT_EQ(counted[0][0], counted[1][0]);
  EXPECT_EQ(counted[0][1], counted[1][1]);
}

TEST(String, HoldsTrailingNul) {
  MemoryAccount mem;
  String s(mem);
  EXPECT_EQ(s.size(), 1);
  EXPECT_STREQ(s.c_str(), "");
  // The size includes the NUL, and appending writes over the old one: 1 + 2 = 3, not 4.
  s += "ab";
  EXPECT_EQ(s.size(), 3);
  EXPECT_STREQ(s.c_str(), "ab");
  s += "";
  s += "cde";
  EXPECT_EQ(s.size(), 6);
  EXPECT_STREQ(s.c_str(), "abcde");
}

// The history ring: buf(i) counts back from the last whole byte, at(i) is the
// absolute position, and both wrap at the ring's size.
TEST(Stream, RingIndexing) {
  MemoryAccount mem;
  vemrik::History s(mem, 16);
  EXPECT_EQ(s.size(), 16);
  EXPECT_EQ(mem.inUse(), fixedTableBytes + 16);
  s.pushByte(7);
  EXPECT_EQ(s.buf(1), 7);
  s.pushByte(9);
  EXPECT_EQ(s.buf(1), 9);
  EXPECT_EQ(s.buf(2), 7);
  EXPECT_EQ(s.at(0), 7);
  EXPECT_EQ(s.at(16), 7);
  EXPECT_EQ(s.pos, 2);
  EXPECT_EQ(s.c4, 0x0709u);
  // Fifteen more bytes make 17 in a ring of 16. pos keeps counting without wrapping, while 34
  // lands in slot 16 & 15 = 0 over the 7. The oldest byte left is the 9, at buf(16); buf(17) comes
  // round to the newest.
  for (int c = 20; c < 35; ++c) s.pushByte(c);
  EXPECT_EQ(s.pos, 17);
  EXPECT_EQ(s.at(0), 34) << "the 17th byte takes the first one's place";
  EXPECT_EQ(s.buf(1), 34);
  EXPECT_EQ(s.buf(16), 9);
  EXPECT_EQ(s.buf(17), 34);
  EXPECT_EQ(s.c4, 0x1F202122u);
}

}  // namespace
}  // namespace vemrik
