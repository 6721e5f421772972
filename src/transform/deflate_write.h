// SPDX-License-Identifier: GPL-3.0-or-later
// The deflate writer: a stream's structure (deflate_parse.h) back to bits,
// so that writing what the parser found gives the parsed bytes again.
#pragma once

#include <cstdint>
#include <vector>

#include "transform/deflate_parse.h"

namespace vemrik::deflate {

// Bits appended from the lowest, as deflate packs them.
class BitWriter {
 public:
  explicit BitWriter(std::vector<uint8_t>& out) : out_(out) {}
  void put(uint32_t value, int n) {
    buf_ |= (uint64_t(value) & ((uint64_t(1) << n) - 1)) << count_;
    count_ += n;
    while (count_ >= 8) {
      out_.push_back(uint8_t(buf_));
      buf_ >>= 8;
      count_ -= 8;
    }
  }
  // Bits up to the next byte boundary.
  int toByte() const { return -count_ & 7; }
  size_t bits() const { return out_.size() * 8 + size_t(count_); }

 private:
  std::vector<uint8_t>& out_;
  uint64_t buf_ = 0;
  int count_ = 0;
};

// Writes a dynamic block's header after its three block-type bits.
void writeHeader(const DynamicHeader& h, BitWriter& w);
// Writes one block: its tokens are tokens[b.tokenBegin, b.tokenEnd), a
// stored block's bytes data[b.dataBegin, b.dataEnd). False as for write().
bool writeBlock(const Block& b, const Token* tokens, Bytes data, BitWriter& w);
// Appends the stream's bits to out; false where the structure cannot be
// written (a token without a code, a stored block over 65,535 bytes).
bool write(const Stream& s, std::vector<uint8_t>& out);

}  // namespace vemrik::deflate
