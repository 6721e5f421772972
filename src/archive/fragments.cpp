// SPDX-License-Identifier: GPL-3.0-or-later
// The rolling hash of the cuts: each byte shifts the hash left by one and
// adds a random number of that byte's, so the top bits depend on the last
// 64 bytes and a cut is where they are all zero.
#include "archive/fragments.h"

namespace vemrik {
namespace {

// The byte's numbers, made by a fixed generator: the cuts are part of what
// an archive's later versions find, so they never change.
constexpr std::array<uint64_t, 256> gearNumbers() {
  std::array<uint64_t, 256> t{};
  uint64_t s = 0x766d7269u;
  for (uint64_t& x : t) {
    s += 0x9e3779b97f4a7c15u;
    uint64_t z = s;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    x = z ^ (z >> 31);
  }
  return t;
}

constexpr std::array<uint64_t, 256> gear = gearNumbers();
constexpr uint64_t cutMask = ~uint64_t(0) << (64 - fragmentCutBits);

}  // namespace

size_t FragmentCutter::take(const unsigned char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    hash = (hash << 1) + gear[p[i]];
    ++length;
    if ((length >= fragmentLeast && (hash & cutMask) == 0) || length >= fragmentMost) {
      hash = 0;
      length = 0;
      return i + 1;
    }
  }
  return n;
}

}  // namespace vemrik
