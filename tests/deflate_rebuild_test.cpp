// SPDX-License-Identifier: GPL-3.0-or-later
// Deflate streams rebuilt from their inflated bytes: zlib's at every level
// and strategy with no differences at all, any other valid stream exactly,
// with the differences it needs.
#include <gtest/gtest.h>

#include "deflate_fixtures.h"
#include "transform/deflate_rebuild.h"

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

TEST(DeflateRebuild, EveryZlibStrategyIsPredictedExactly) {
  for (const Input& in : inputs())
    for (int strategy : {Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED})
      for (int level : {1, 4, 6, 9}) expectPredicted(in, {level, strategy, 8, 15});
}

TEST(DeflateRebuild, MemoryLevelsAndWindowsArePredictedExactly) {
  const Settings settings[] = {{6, Z_DEFAULT_STRATEGY, 1, 15}, {9, Z_DEFAULT_STRATEGY, 9, 15},
                               {1, Z_DEFAULT_STRATEGY, 4, 12}, {9, Z_DEFAULT_STRATEGY, 8, 9},
                               {5, Z_FILTERED, 9, 10},          {3, Z_DEFAULT_STRATEGY, 2, 11}};
  for (const Input& in : inputs())
    for (const Settings& s : settings) expectPredicted(in, s);
}

}  // namespace
