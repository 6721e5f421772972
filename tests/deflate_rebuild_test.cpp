// SPDX-License-Identifier: GPL-3.0-or-later
// Deflate streams rebuilt from their inflated bytes: zlib's at every level
// and strategy with no differences at all, any other valid stream exactly,
// with the differences it needs.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "deflate_fixtures.h"
#include "transform/deflate_rebuild.h"
#include "transform/deflate_write.h"

namespace {

using namespace vemrik::deflate;
using namespace deflate_fixtures;

Params paramsOf(const Settings& s) {
  Strategy st = s.strategy == Z_FILTERED       ? Strategy::filtered
                : s.strategy == Z_HUFFMAN_ONLY ? Strategy::huffmanOnly
                : s.strategy == Z_RLE          ? Strategy::rle
                : s.strategy == Z_FIXED        ? Strategy::fixed
                                               : Strategy::standard;
  return {uint8_t(s.level), st, uint8_t(s.memLevel), uint8_t(s.windowBits)};
}

std::string describe(const Input& in, const Settings& s) {
  return std::string(in.name) + " level " + std::to_string(s.level) + " strategy " + std::to_string(s.strategy) +
         " memLevel " + std::to_string(s.memLevel) + " windowBits " + std::to_string(s.windowBits);
}

// The stream made with s has no difference against the prediction with s,
// and rebuilds from its bytes.
void expectPredicted(const Input& in, const Settings& s) {
  auto z = zlibDeflate(in.bytes, s);
  Stream parsed;
  ASSERT_EQ(parse({z.data(), z.size()}, in.bytes.size() + 1, parsed), ParseResult::ok);
  auto d = differences(parsed, paramsOf(s));
  ASSERT_TRUE(d) << describe(in, s);
  EXPECT_EQ(d->tokens.size(), 0u) << describe(in, s) << " first at token "
                                  << (d->tokens.empty() ? 0 : d->tokens[0].index);
  EXPECT_EQ(d->blocks.size(), 0u) << describe(in, s) << " first block " << (d->blocks.empty() ? 0 : d->blocks[0].block)
                                  << " flags " << (d->blocks.empty() ? 0 : int(d->blocks[0].flags));
  std::vector<uint8_t> again;
  ASSERT_TRUE(rebuildDeflate(paramsOf(s), *d, {in.bytes.data(), in.bytes.size()}, again));
  EXPECT_EQ(again, z) << describe(in, s);
}

TEST(DeflateRebuild, EveryZlibLevelIsPredictedExactly) {
  for (const Input& in : inputs())
    for (int level = 1; level <= 9; level++) expectPredicted(in, {level, Z_DEFAULT_STRATEGY, 8, 15});
}

// A long match just within or just past zlib's chain limit, behind strings
// that agree with it in their first five bytes: the chains of longer
// strings that skip most candidates end where zlib's chain does.
TEST(DeflateRebuild, TheChainLimitCutsWhereZlibsDoes) {
  uint32_t seed = 7;
  std::vector<uint8_t> far{'a', 'b', 'c', 'd', 'e', 'f'};
  for (int i = 0; i < 300; i++) far.push_back(uint8_t('a' + nextRandom(seed) % 26));
  for (int level = 6; level <= 9; level++) {
    int chain = level == 6 ? 128 : level == 7 ? 256 : level == 8 ? 1024 : 4096;
    for (int n = chain - 9; n <= chain + 9; n++) {
      std::vector<uint8_t> v = far;
      for (int i = 0; i < n; i++) {
        v.insert(v.end(), {'a', 'b', 'c', 'd', 'e'});
        v.push_back(uint8_t('g' + nextRandom(seed) % 20));
      }
      v.insert(v.end(), {0xff, 0xfe, 0xfd});
      v.insert(v.end(), far.begin(), far.end());
      Input in{"five bytes alike", v};
      expectPredicted(in, {level, Z_DEFAULT_STRATEGY, 8, 15});
    }
  }
}

TEST(DeflateRebuild, EveryZlibStrategyIsPredictedExactly) {
  for (const Input& in : inputs())
    for (int strategy : {Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED})
      for (int level : {1, 4, 6, 9}) expectPredicted(in, {level, strategy, 8, 15});
}

TEST(DeflateRebuild, EveryMemoryLevelAndWindowIsPredictedExactly) {
  Input in{"mixed-small", mixed(80000, 11)};
  for (int memLevel = 1; memLevel <= 9; memLevel++)
    for (int windowBits = 9; windowBits <= 15; windowBits++)
      expectPredicted(in, {memLevel % 2 ? 6 : 2, Z_DEFAULT_STRATEGY, memLevel, windowBits});
}

TEST(DeflateRebuild, MemoryLevelsAndWindowsArePredictedExactly) {
  const Settings settings[] = {{6, Z_DEFAULT_STRATEGY, 1, 15}, {9, Z_DEFAULT_STRATEGY, 9, 15},
                               {1, Z_DEFAULT_STRATEGY, 4, 12}, {9, Z_DEFAULT_STRATEGY, 8, 9},
                               {5, Z_FILTERED, 9, 10},          {3, Z_DEFAULT_STRATEGY, 2, 11}};
  for (const Input& in : inputs())
    for (const Settings& s : settings) expectPredicted(in, s);
}

}  // namespace

namespace {

// analyseDeflate on the stream, then the recipe through bytes and back to
// the same stream; returns the recipe's side information in bytes.
size_t expectRebuilt(const std::vector<uint8_t>& z, const std::string& what) {
  auto r = analyseDeflate({z.data(), z.size()}, {});
  EXPECT_TRUE(r) << what;
  if (!r) return 0;
  EXPECT_EQ(r->consumed, z.size()) << what;
  auto bytes = serializeRecipe(r->params, r->diffs);
  Params p;
  Differences d;
  EXPECT_TRUE(deserializeRecipe({bytes.data(), bytes.size()}, p, d)) << what;
  std::vector<uint8_t> again;
  EXPECT_TRUE(rebuildDeflate(p, d, {r->data.data(), r->data.size()}, again)) << what;
  EXPECT_EQ(again, z) << what;
  EXPECT_EQ(serializeRecipe(p, d), bytes) << what;
  return bytes.size();
}

TEST(DeflateAnalyse, FindsZlibsSettings) {
  for (const Input& in : inputs())
    for (const Settings& s : {Settings{1, Z_DEFAULT_STRATEGY, 8, 15}, Settings{6, Z_DEFAULT_STRATEGY, 8, 15},
                              Settings{9, Z_DEFAULT_STRATEGY, 8, 15}, Settings{4, Z_FILTERED, 8, 15},
                              Settings{9, Z_RLE, 8, 15}, Settings{6, Z_HUFFMAN_ONLY, 8, 15},
                              Settings{6, Z_FIXED, 8, 15}, Settings{9, Z_DEFAULT_STRATEGY, 9, 15},
                              Settings{5, Z_DEFAULT_STRATEGY, 4, 15}}) {
      auto z = zlibDeflate(in.bytes, s);
      auto r = analyseDeflate({z.data(), z.size()}, {});
      ASSERT_TRUE(r) << describe(in, s);
      EXPECT_EQ(r->data, in.bytes);
      // Side information: the settings alone, no differences.
      EXPECT_EQ(r->diffs.count(), 0u) << describe(in, s);
      EXPECT_EQ(expectRebuilt(z, describe(in, s)), 2u) << describe(in, s);
    }
}

// Streams no zlib setting makes: other flushes, stored streams, small
// windows against a large-window prediction, hand-made token choices.
TEST(DeflateAnalyse, RebuildsOtherStreamsExactly) {
  for (const Input& in : inputs()) {
    expectRebuilt(zlibDeflate(in.bytes, {6, Z_DEFAULT_STRATEGY, 8, 15}, 3000), std::string(in.name) + " flushed");
    expectRebuilt(zlibDeflate(in.bytes, {0, Z_DEFAULT_STRATEGY, 8, 15}), std::string(in.name) + " stored");
    expectRebuilt(zlibDeflate(in.bytes, {9, Z_DEFAULT_STRATEGY, 3, 9}, 7000), std::string(in.name) + " small");
    // Every third match split into a shorter match and literals, blocks
    // cut at other places, trees as a lazier encoder makes them: fixed.
    auto z = zlibDeflate(in.bytes, {8, Z_DEFAULT_STRATEGY, 8, 15});
    Stream s;
    ASSERT_EQ(parse({z.data(), z.size()}, 1 << 22, s), ParseResult::ok);
    Stream t;
    t.data = s.data;
    size_t n = 0;
    for (const Token& tok : s.tokens) {
      if (!tok.isLiteral() && tok.length > 4 && n++ % 3 == 0) {
        t.tokens.push_back({uint16_t(tok.length - 1), tok.distance});
        size_t at = 0;
        for (const Token& u : t.tokens) at += size_t(u.size());
        t.tokens.push_back(Token::literal(s.data[at - 1]));
      } else {
        t.tokens.push_back(tok);
      }
    }
    for (size_t b = 0; b * 1000 < t.tokens.size() || b == 0; b++) {
      Block blk;
      blk.type = BlockType::fixed;
      blk.tokenBegin = b * 1000;
      blk.tokenEnd = std::min(t.tokens.size(), blk.tokenBegin + 1000);
      blk.final = blk.tokenEnd == t.tokens.size();
      t.blocks.push_back(blk);
    }
    std::vector<uint8_t> made;
    ASSERT_TRUE(write(t, made));
    expectRebuilt(made, std::string(in.name) + " hand-made");
  }
}

TEST(DeflateAnalyse, RefusesBrokenStreams) {
  auto in = text(50000, 8);
  auto z = zlibDeflate(in, {6, Z_DEFAULT_STRATEGY, 8, 15});
  EXPECT_FALSE(analyseDeflate({z.data(), z.size() - 1}, {}));
  AnalyseLimits small;
  small.maxOutput = in.size() - 1;
  EXPECT_FALSE(analyseDeflate({z.data(), z.size()}, small));
  z[z.size() / 2] ^= 0x10;
  auto r = analyseDeflate({z.data(), z.size()}, {});
  if (r) expectRebuilt(std::vector<uint8_t>(z.begin(), z.begin() + ptrdiff_t(r->consumed)), "damaged");
}

// Any bytes as a recipe: refused, or rebuilt into a stream of the data.
TEST(DeflateAnalyse, GarbageRecipesAreHarmless) {
  auto data = text(20000, 3);
  auto z = zlibDeflate(data, {9, Z_DEFAULT_STRATEGY, 8, 15}, 5000);
  auto r = analyseDeflate({z.data(), z.size()}, {});
  ASSERT_TRUE(r);
  auto good = serializeRecipe(r->params, r->diffs);
  uint32_t seed = 99;
  for (int trial = 0; trial < 2000; trial++) {
    auto bytes = good;
    if (trial % 2) {
      bytes.resize(nextRandom(seed) % (good.size() + 8));
      for (auto& b : bytes) b = uint8_t(nextRandom(seed));
      // Settings that hold, and differences to follow.
      if (bytes.size() >= 2) {
        bytes[0] = uint8_t(0x80 | (1 + nextRandom(seed) % 9));
        bytes[1] = 0x78;
      }
    } else {
      bytes[nextRandom(seed) % bytes.size()] ^= uint8_t(1 << (nextRandom(seed) % 8));
    }
    Params p;
    Differences d;
    if (!deserializeRecipe({bytes.data(), bytes.size()}, p, d)) continue;
    std::vector<uint8_t> out;
    if (!rebuildDeflate(p, d, {data.data(), data.size()}, out)) continue;
    std::vector<uint8_t> inflated;
    size_t used;
    EXPECT_TRUE(zlibInflate(out.data(), out.size(), inflated, used)) << trial;
    EXPECT_EQ(inflated, data) << trial;
  }
}

}  // namespace

namespace {

// gzip -9 -n of the first 100,000 bytes of freedesktop.org.xml: zlib's
// level 9 tokens, but blocks ended after 4,096 tokens and at other counts.
TEST(DeflateAnalyse, GzipStreamsCostOnlyTheirBlockEnds) {
  std::ifstream f(std::string(VEMRIK_TEST_DATA) + "/freedesktop-head.xml.gz", std::ios::binary);
  std::vector<uint8_t> gz{std::istreambuf_iterator<char>(f), {}};
  ASSERT_GT(gz.size(), 18u);
  ASSERT_EQ(gz[3], 0);  // no name, no extra fields: the stream starts at 10
  std::vector<uint8_t> raw(gz.begin() + 10, gz.end() - 8);
  auto r = analyseDeflate({raw.data(), raw.size()}, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->consumed, raw.size());
  EXPECT_EQ(r->data.size(), 100000u);
  uint32_t crc = uint32_t(crc32(0, r->data.data(), uInt(r->data.size())));
  EXPECT_EQ(crc, uint32_t(gz[gz.size() - 8] | gz[gz.size() - 7] << 8 | gz[gz.size() - 6] << 16 |
                          uint32_t(gz[gz.size() - 5]) << 24));
  EXPECT_EQ(r->params.level, 9);
  EXPECT_TRUE(r->diffs.tokens.empty());
  EXPECT_FALSE(r->diffs.blocks.empty());
  for (const BlockDiff& b : r->diffs.blocks) EXPECT_EQ(b.flags, BlockDiff::endTokens);
  // At most 0.1% of the inflated size.
  EXPECT_LE(expectRebuilt(raw, "gzip -9"), r->data.size() / 1000);
}

}  // namespace

namespace {

// Two letters at random: the data on which level 9 tries the most
// candidates per byte (about 430, against zlib's 4,096 per search at most),
// still rebuilt with the settings alone.
TEST(DeflateAnalyse, RebuildsTheSlowestData) {
  std::vector<uint8_t> twoLetters(60000);
  uint32_t seed = 3;
  for (auto& b : twoLetters) b = uint8_t('a' + (nextRandom(seed) >> 31));
  for (int level : {6, 9}) {
    auto z = zlibDeflate(twoLetters, {level, Z_DEFAULT_STRATEGY, 8, 15});
    EXPECT_EQ(expectRebuilt(z, "two letters, level " + std::to_string(level)), 2u);
  }
}

}  // namespace
