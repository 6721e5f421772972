// SPDX-License-Identifier: GPL-3.0-or-later
// Deflate streams rebuilt from what they hold: a raw stream becomes its
// inflated bytes, the zlib settings that come nearest to it, and the
// differences between the stream and what zlib would write with those
// settings. Any valid stream is rebuilt bit for bit; for zlib's and gzip's
// the differences are a few bytes or none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "transform/deflate_match.h"
#include "transform/deflate_parse.h"

namespace vemrik::deflate {

// Where the stream's token at index (counted over the whole stream) is not
// the one predicted.
struct TokenDiff {
  uint64_t index;
  Token token;
};

// Where a block departs from the prediction: its end (a count of tokens, or
// a stored block's length), its type, its final bit, its header, the padding
// of a stored block.
struct BlockDiff {
  enum : uint8_t { endTokens = 1, endStored = 2, type = 4, final = 8, header = 16, pad = 32 };
  uint32_t block = 0;
  uint8_t flags = 0;
  uint32_t end = 0;
  BlockType typeValue = BlockType::fixed;
  bool finalValue = false;
  uint8_t padValue = 0;
  DynamicHeader headerValue;
};

struct Differences {
  std::vector<TokenDiff> tokens;
  std::vector<BlockDiff> blocks;
  uint8_t tail = 0;  // the last byte's bits after the stream
  size_t count() const { return tokens.size() + blocks.size() + (tail != 0); }
};

struct DeflateRecipe {
  Params params;
  Differences diffs;
  std::vector<uint8_t> data;  // the inflated bytes
  size_t consumed = 0;        // bytes of the input the stream takes
};

struct AnalyseLimits {
  size_t maxOutput = size_t(64) << 20;  // inflated bytes at most
};

// The recipe of the deflate stream at the start of in, checked by rebuilding
// it; none where the stream is malformed, cut short or inflates past the
// limit. Time grows with the inflated size: a rebuild tries at most zlib's
// chain of candidates per searched byte (4,096 at level 9; about 430 per
// byte on the slowest data found, two letters at random); analysis takes
// trials of the first 4,096 tokens, then two walks as long as a rebuild.
std::optional<DeflateRecipe> analyseDeflate(Bytes in, const AnalyseLimits& limits);
// The differences of a stream against the prediction with params, or none
// where the stream's structure does not fit data.
std::optional<Differences> differences(const Stream& s, const Params& params);
// The stream again; false where params and diffs do not fit data.
bool rebuildDeflate(const Params& params, const Differences& diffs, Bytes data, std::vector<uint8_t>& out);

// The parameters and differences as bytes, and back; the reader refuses
// anything it did not write.
std::vector<uint8_t> serializeRecipe(const Params& params, const Differences& diffs);
bool deserializeRecipe(Bytes in, Params& params, Differences& diffs);

}  // namespace vemrik::deflate
