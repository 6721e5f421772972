// SPDX-License-Identifier: GPL-3.0-or-later
// Little-endian integers in bytes: the order every number the archive stores
// in binary keeps, whatever the machine's own. Byte by byte, so that no
// alignment or aliasing rule comes into it.
#pragma once

#include <cstdint>
#include <vector>

namespace vemrik {

// The low n bytes of x appended to b, the lowest first.
inline void appendLE(std::vector<unsigned char>& b, uint64_t x, int n) {
  for (int k = 0; k < n; ++k) b.push_back((unsigned char)(x >> (8 * k)));
}

// The n bytes at p as a number, the lowest first.
inline uint64_t loadLE(const unsigned char* p, int n) {
  uint64_t x = 0;
  for (int k = n - 1; k >= 0; --k) x = x << 8 | p[k];
  return x;
}

inline uint32_t load32LE(const unsigned char* p) { return uint32_t(loadLE(p, 4)); }

// x in the 4 bytes at p, the lowest first.
inline void store32LE(unsigned char* p, uint32_t x) {
  for (int k = 0; k < 4; ++k) p[k] = (unsigned char)(x >> (8 * k));
}

}  // namespace vemrik
