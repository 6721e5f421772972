// SPDX-License-Identifier: GPL-3.0-or-later
// Block coding as zlib chooses it, found by measuring its output: Huffman
// code lengths from a heap-built tree limited in depth, the run-length coding
// of the lengths, and the choice of stored, fixed or dynamic coding by the
// bits each would take.
#pragma once

#include <cstddef>
#include <cstdint>

#include "transform/deflate_parse.h"

namespace vemrik::deflate {

// Code lengths for symbol frequencies: the least frequent pair is merged
// first (ties to the shallower subtree), lengths past maxBits are folded back.
// Returns the highest symbol with a length; at least two symbols get one.
// bits receives the coded size (frequency times length plus extra bits) and
// fixedBits the size with fixedLengths, where given.
struct TreeCost {
  int64_t bits = 0, fixedBits = 0;
};
int buildLengths(const uint32_t* freq, int n, int maxBits, const uint8_t* extra, const uint8_t* fixedLengths,
                 uint8_t* lengths, TreeCost& cost);

// The code lengths 0..maxCode as zlib run-length codes them.
void codeLengthRuns(const uint8_t* lengths, int maxCode, std::vector<DynamicHeader::Run>& runs);

// How a block of tokens is coded: its type and, for a dynamic block, the
// header zlib writes for it.
struct BlockPlan {
  BlockType type = BlockType::fixed;
  DynamicHeader header;
};
// storedOk: the block's bytes are still in the producer's window, so a
// stored block is possible; fixedOnly: the fixed strategy.
BlockPlan planBlock(const Token* tokens, size_t n, size_t storedLen, bool storedOk, bool fixedOnly);

}  // namespace vemrik::deflate
