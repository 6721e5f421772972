// SPDX-License-Identifier: GPL-3.0-or-later
// A raw deflate stream (RFC 1951) as the exact structure it was written
// with: blocks, their headers as coded, the tokens, and the bits that carry
// no meaning (padding). The parser fills it and inflates on the way; the
// writer (deflate_write.h) turns it back into the same bits.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vemrik::deflate {

// Bytes seen, not owned.
struct Bytes {
  const uint8_t* data = nullptr;
  size_t size = 0;
};

constexpr int maxMatch = 258;
constexpr int minMatch = 3;
constexpr int maxDistance = 32768;

// A literal (length 0, the byte in distance) or a match.
struct Token {
  uint16_t length = 0;
  uint16_t distance = 0;
  static Token literal(uint8_t byte) { return {0, byte}; }
  bool isLiteral() const { return length == 0; }
  // The bytes the token stands for.
  int size() const { return length == 0 ? 1 : length; }
  bool operator==(const Token& o) const { return length == o.length && distance == o.distance; }
  bool operator!=(const Token& o) const { return !(*this == o); }
};

enum class BlockType : uint8_t { stored = 0, fixed = 1, dynamic = 2 };

// A dynamic block's header as written: the counts, the code-length code's
// lengths, and the run-length coded code lengths (symbol 0-18 with its extra
// bits' value), which decode to litLengths and distLengths.
struct DynamicHeader {
  int hlit = 257, hdist = 1, hclen = 4;
  std::array<uint8_t, 19> clLengths{};
  struct Run {
    uint8_t symbol;
    uint8_t extra;
  };
  std::vector<Run> runs;
  std::array<uint8_t, 288> litLengths{};
  std::array<uint8_t, 32> distLengths{};
  bool operator==(const DynamicHeader& o) const;
};

struct Block {
  bool final = false;
  BlockType type = BlockType::fixed;
  size_t tokenBegin = 0, tokenEnd = 0;  // tokens of a fixed or dynamic block
  size_t dataBegin = 0, dataEnd = 0;    // inflated bytes it yields
  uint8_t padValue = 0;                 // a stored block's bits up to its length
  DynamicHeader header;                 // dynamic blocks only
};

struct Stream {
  std::vector<uint8_t> data;  // the inflated bytes
  std::vector<Token> tokens;
  std::vector<Block> blocks;
  size_t endBit = 0;  // bits the stream takes, from the first byte's lowest
  uint8_t tailValue = 0;  // the bits after the last block up to a whole byte
  size_t bytesUsed() const { return (endBit + 7) / 8; }
};

enum class ParseResult { ok, malformed, truncated, tooLarge };

// Parses the deflate stream at the start of in, yielding at most maxOutput
// inflated bytes (tooLarge past them, and past 1,024 blocks plus one per 64
// bytes, which bounds the memory to about 16 bytes per inflated byte).
// Otherwise accepts what zlib's inflate accepts, and nothing it refuses.
ParseResult parse(Bytes in, size_t maxOutput, Stream& out);
// A dynamic block's header alone, from the first bit of in (after the
// block-type bits); false where zlib would refuse it.
bool parseHeader(Bytes in, DynamicHeader& h);

// Base length, extra bits of the length codes 257-285, and of distance codes.
struct CodeRange {
  uint16_t base;
  uint8_t extra;
};
extern const std::array<CodeRange, 29> lengthCodes;
extern const std::array<CodeRange, 30> distanceCodes;
extern const std::array<uint8_t, 19> codeLengthOrder;
// Code-length symbols 16, 17 and 18: repeat counts and their extra bits.
extern const std::array<CodeRange, 3> repeatCodes;
// Length code index (0-28) of a match length 3-258, distance code of 1-32768.
int lengthCode(int length);
int distanceCode(int distance);
// The code lengths of fixed blocks.
extern const std::array<uint8_t, 288> fixedLitLengths;
extern const std::array<uint8_t, 32> fixedDistLengths;
// Canonical codes of the given lengths, bit-reversed for LSB-first writing.
void canonicalCodes(const uint8_t* lengths, int n, uint16_t* codes);

}  // namespace vemrik::deflate
