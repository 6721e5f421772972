// SPDX-License-Identifier: GPL-3.0-or-later
// CRC-32 (the reflected polynomial 0xEDB88320, as in zip and PNG) over the
// plain bytes of each file and over the header text, for the archive's
// trailer. A table built at compile time: one lookup per byte.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vemrik {

namespace detail {
struct CrcTable {
  uint32_t t[256] = {};
  constexpr CrcTable() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
  }
};
inline constexpr CrcTable crcTable{};
}  // namespace detail

// A running CRC-32: start from Crc32{}, add bytes, read value().
class Crc32 {
  uint32_t c = 0xffffffffu;

 public:
  void add(int byte) { c = detail::crcTable.t[(c ^ uint32_t(byte)) & 255] ^ (c >> 8); }
  void add(const void* p, size_t n) {
    const unsigned char* b = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; ++i) add(b[i]);
  }
  uint32_t value() const { return c ^ 0xffffffffu; }
};

namespace detail {
// The CRC's register moves through zero bytes as a linear map over GF(2):
// a matrix of 32 columns, applied to a register and squared to double the
// bytes it stands for.
inline uint32_t gf2Apply(const uint32_t* m, uint32_t v) {
  uint32_t r = 0;
  for (int i = 0; v; ++i, v >>= 1)
    if (v & 1) r ^= m[i];
  return r;
}
inline void gf2Square(uint32_t* m) {
  uint32_t sq[32];
  for (int i = 0; i < 32; ++i) sq[i] = gf2Apply(m, m[i]);
  for (int i = 0; i < 32; ++i) m[i] = sq[i];
}
}  // namespace detail

// The CRC-32 of bytes A then B from the CRC of A, the CRC of B and the
// length of B: A's register carried through as many zero bytes, plus B's.
// The pieces of a file coded in different blocks give the file's CRC so.
inline uint32_t crc32Combine(uint32_t a, uint32_t b, uint64_t lengthB) {
  uint32_t m[32];
  m[0] = 0xEDB88320u;  // one zero bit
  for (int i = 1; i < 32; ++i) m[i] = 1u << (i - 1);
  for (int k = 0; k < 3; ++k) detail::gf2Square(m);  // one zero byte
  for (; lengthB; lengthB >>= 1) {
    if (lengthB & 1) a = detail::gf2Apply(m, a);
    detail::gf2Square(m);
  }
  return a ^ b;
}

}  // namespace vemrik
