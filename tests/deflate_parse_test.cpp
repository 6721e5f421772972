// SPDX-License-Identifier: GPL-3.0-or-later
// The deflate parser and writer against zlib: every stream zlib writes
// parses to its input and writes back bit for bit; broken streams are
// refused where zlib's inflate refuses them.
#include <gtest/gtest.h>

#include "deflate_fixtures.h"
#include "transform/deflate_parse.h"
#include "transform/deflate_write.h"

namespace {

using namespace vemrik::deflate;
using namespace deflate_fixtures;

// The output limit is one byte above the expected size, so a parser that produces too much shows
// up as wrong data too. A failed ASSERT leaves only this helper, and the caller's loop goes on
// with its next stream.
void expectExact(const std::vector<uint8_t>& z, const std::vector<uint8_t>& in, const std::string& what) {
  Stream s;
  ASSERT_EQ(parse({z.data(), z.size()}, in.size() + 1, s), ParseResult::ok) << what;
  EXPECT_EQ(s.data, in) << what;
  // Comparing the data alone would miss a parser that stops early or reads on past the final
  // block.
  EXPECT_EQ(s.bytesUsed(), z.size()) << what;
  std::vector<uint8_t> again;
  ASSERT_TRUE(write(s, again)) << what;
  EXPECT_EQ(again, z) << what;
}

TEST(DeflateParse, EveryZlibLevelAndStrategyWritesBack) {
  const int strategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
  // Level 0 brings in stored blocks and Z_FIXED fixed ones, so the block types are covered
  // together with the empty and one-byte inputs.
  for (const Input& in : inputs())
    for (int level = 0; level <= 9; level++)
      for (int strategy : strategies) {
        Settings s{level, strategy, 8, 15};
        auto z = zlibDeflate(in.bytes, s);
        // zlibDeflate returns an empty vector on failure; even empty input makes a stream of some
        // bytes.
        ASSERT_FALSE(z.empty());
        expectExact(z, in.bytes, std::string(in.name) + " level " + std::to_string(level) + " strategy " +
                                     std::to_string(strategy));
      }
}

TEST(DeflateParse, MemoryLevelsWindowsAndFlushesWriteBack) {
  // The fields are level, strategy, memLevel and windowBits; 9 window bits limit distances to 512
  // bytes, 15 to 32768.
  const Settings settings[] = {{6, Z_DEFAULT_STRATEGY, 1, 15}, {9, Z_DEFAULT_STRATEGY, 9, 9},
                               {1, Z_DEFAULT_STRATEGY, 4, 12}, {6, Z_FILTERED, 9, 10}};
  for (const Input& in : inputs())
    for (const Settings& s : settings)
      for (int flushEvery : {0, 1000}) {
        auto z = zlibDeflate(in.bytes, s, flushEvery);
        expectExact(z, in.bytes, std::string(in.name) + " memLevel " + std::to_string(s.memLevel) +
                                     " flush " + std::to_string(flushEvery));
      }
}

// Bits no decoder reads: the rest of the last byte, and a stored block's
// bits up to its length.
TEST(DeflateParse, NonzeroPaddingWritesBack) {
  auto in = random(3000, 9);
  auto z = zlibDeflate(in, {0, Z_DEFAULT_STRATEGY, 8, 15});
  ASSERT_EQ(z[0] & 7, 1);  // one final stored block
  // Bits 0 to 2 hold the block header and the length starts at the next byte, so bits 3 to 7 are
  // padding. 0xA8 sets bits 3, 5 and 7 and leaves the header as it was.
  z[0] |= 0xA8;
  expectExact(z, in, "stored padding");
  auto t = zlibDeflate(text(5000, 3), {9, Z_DEFAULT_STRATEGY, 8, 15});
  Stream s;
  ASSERT_EQ(parse({t.data(), t.size()}, 1 << 20, s), ParseResult::ok);
  // When the stream ends on a byte border there are no spare bits, and the mask would overwrite
  // real ones. With endBit % 8 equal to 3, the mask is 0xF8 and sets bits 3 to 7.
  if (s.endBit % 8) {
    t.back() |= uint8_t(0xFF << (s.endBit % 8));
    expectExact(t, text(5000, 3), "tail padding");
  }
}

TEST(DeflateParse, StopsAtTheStreamsEnd) {
  auto in = text(10000, 4);
  auto z = zlibDeflate(in, {6, Z_DEFAULT_STRATEGY, 8, 15});
  size_t size = z.size();
  // Bytes that follow the stream, like a container's trailer, must not be counted in bytesUsed or
  // turn the result into an error.
  z.insert(z.end(), {1, 2, 3, 4});
  Stream s;
  ASSERT_EQ(parse({z.data(), z.size()}, 1 << 20, s), ParseResult::ok);
  EXPECT_EQ(s.bytesUsed(), size);
  EXPECT_EQ(s.data, in);
}

TEST(DeflateParse, RefusesPastTheOutputBudget) {
  auto in = std::vector<uint8_t>(1 << 20, 0);
  auto z = zlibDeflate(in, {9, Z_DEFAULT_STRATEGY, 8, 15});
  Stream s;
  // The limit is inclusive: 1048575 refuses these 1048576 bytes, and 1048576 takes them.
  EXPECT_EQ(parse({z.data(), z.size()}, in.size() - 1, s), ParseResult::tooLarge);
  EXPECT_EQ(parse({z.data(), z.size()}, in.size(), s), ParseResult::ok);
}

// Empty fixed blocks, ten bits each: a stream of them is refused before its
// blocks take much memory.
TEST(DeflateParse, RefusesStreamsOfEmptyBlocks) {
  Stream blocks;
  // 5000 blocks of ten bits make 6250 bytes that inflate to nothing, so the output limit alone
  // could never refuse them.
  blocks.blocks.resize(5000);
  blocks.blocks.back().final = true;
  std::vector<uint8_t> z;
  ASSERT_TRUE(write(blocks, z));
  Stream s;
  EXPECT_EQ(parse({z.data(), z.size()}, 1 << 20, s), ParseResult::tooLarge);
  // Shrinking drops the block that was marked final, so the new last one has to be marked. These
  // 1000 blocks take 1250 bytes and must still pass.
  blocks.blocks.resize(1000);
  blocks.blocks.back().final = true;
  z.clear();
  ASSERT_TRUE(write(blocks, z));
  EXPECT_EQ(parse({z.data(), z.size()}, 1 << 20, s), ParseResult::ok);
}

TEST(DeflateParse, TruncatedStreamsAreRefused) {
  auto in = text(20000, 5);
  auto z = zlibDeflate(in, {6, Z_DEFAULT_STRATEGY, 8, 15});
  // The cuts fall at 0, 1, 2, 3, 5, 7, 10, 14 and so on, close together at the start, where the
  // block header and code lengths lie.
  for (size_t cut = 0; cut < z.size(); cut += 1 + cut / 3) {
    Stream s;
    EXPECT_EQ(parse({z.data(), cut}, 1 << 20, s), ParseResult::truncated) << cut;
  }
}

// Damaged streams: the parser accepts exactly what zlib's inflate accepts,
// with the same bytes and the same length taken.
TEST(DeflateParse, DamagedStreamsAgreeWithZlib) {
  uint32_t seed = 77;
  int accepted = 0;
  for (const Input& in : inputs()) {
    for (int level : {1, 6, 9}) {
      // Level 1 is paired with fixed codes, so that damage hits those as well as the trees of
      // dynamic blocks.
      auto z = zlibDeflate(in.bytes, {level, level == 1 ? Z_FIXED : Z_DEFAULT_STRATEGY, 8, 15});
      for (int trial = 0; trial < 40 && !z.empty(); trial++) {
        auto bad = z;
        int flips = 1 + int(nextRandom(seed) % 3);
        for (int f = 0; f < flips; f++) {
          // The first 20 trials flip bits within the first 64 bytes, where the headers are; the
          // others flip them anywhere in the stream.
          size_t at = nextRandom(seed) % std::min<size_t>(bad.size(), trial < 20 ? 64 : bad.size());
          bad[at] ^= uint8_t(1 << (nextRandom(seed) % 8));
        }
        std::vector<uint8_t> expected;
        size_t used = 0;
        bool ok = zlibInflate(bad.data(), bad.size(), expected, used);
        Stream s;
        // This limit equals the default one of zlibInflate. If they differed, a stream inflating
        // to a size between them would be accepted by one side and refused by the other.
        ParseResult r = parse({bad.data(), bad.size()}, size_t(1) << 22, s);
        ASSERT_EQ(r == ParseResult::ok, ok) << in.name << " level " << level << " trial " << trial;
        if (!ok) continue;
        accepted++;
        EXPECT_EQ(s.data, expected);
        EXPECT_EQ(s.bytesUsed(), used);
        std::vector<uint8_t> again;
        ASSERT_TRUE(write(s, again));
        // Damage can end the stream early, so the comparison covers the rewritten length and not
        // the whole of bad.
        EXPECT_TRUE(std::equal(again.begin(), again.end(), bad.begin()));
      }
    }
  }
  // Without an accepted stream, the checks on data and length above would never have run.
  EXPECT_GT(accepted, 0);
}

TEST(DeflateParse, ArbitraryBytesAgreeWithZlib) {
  uint32_t seed = 5;
  // Bits 1 and 2 of the first byte get trial % 3 as the block type: trial 4 gives 1, a fixed
  // block. Bit 0, the final flag, stays random.
  for (int trial = 0; trial < 3000; trial++) {
    // Lengths run from 1 to 200, so there is a first byte to steer.
    std::vector<uint8_t> bytes(1 + nextRandom(seed) % 200);
    for (auto& b : bytes) b = uint8_t(nextRandom(seed) >> 24);
    // Steer the first bits towards stored, fixed and dynamic blocks.
    bytes[0] = uint8_t((bytes[0] & ~6) | (trial % 3) << 1);
    std::vector<uint8_t> expected;
    size_t used = 0;
    // 200 bytes inflate to less than this.
    const size_t limit = size_t(1) << 19;
    // Deflate expands at most about 1032 times, so 200 bytes give some 206400, under the limit of
    // 524288. Neither side can then refuse for size.
    bool ok = zlibInflate(bytes.data(), bytes.size(), expected, used, limit);
    Stream s;
    ParseResult r = parse({bytes.data(), bytes.size()}, limit, s);
    ASSERT_EQ(r == ParseResult::ok, ok) << trial;
    if (ok) {
      EXPECT_EQ(s.data, expected);
      EXPECT_EQ(s.bytesUsed(), used);
    }
  }
}

}  // namespace
