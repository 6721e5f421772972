// SPDX-License-Identifier: GPL-3.0-or-later
// LEB128 varints, for records whose numbers are mostly small: seven bits a
// byte, the lowest first, the top bit set on every byte but the last.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vemrik {

inline void appendVarint(std::vector<unsigned char>& b, uint64_t x) {
  for (; x >= 0x80; x >>= 7) b.push_back((unsigned char)(x | 0x80));
  b.push_back((unsigned char)x);
}

// Reads varints one after the other; one cut short or of more than 64 bits
// reads as 0 and leaves ok() false for good.
class VarintReader {
  const unsigned char* data_;
  size_t size_;
  size_t at_ = 0;
  bool ok_ = true;

 public:
  VarintReader(const unsigned char* data, size_t size) : data_(data), size_(size) {}
  uint64_t next() {
    uint64_t x = 0;
    for (int shift = 0; shift < 64 && ok_; shift += 7) {
      if (at_ >= size_) break;
      const unsigned char b = data_[at_++];
      x |= uint64_t(b & 0x7f) << shift;
      if (!(b & 0x80)) return x;
    }
    ok_ = false;
    return 0;
  }
  bool ok() const { return ok_; }
  size_t at() const { return at_; }
};

}  // namespace vemrik
