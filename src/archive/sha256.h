// SPDX-License-Identifier: GPL-3.0-or-later
// SHA-256, for telling identical files apart from files that merely look
// alike: a block archive stores a file as a reference to an earlier one
// only when the digests of the bytes read for both agree, and a collision
// of this digest is beyond reach even for inputs made to collide.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vemrik {

using Digest = std::array<unsigned char, 32>;

class Sha256 {
  uint32_t h[8];
  unsigned char buffer[64];
  size_t held = 0;
  uint64_t total = 0;

  void compress(const unsigned char* block);

 public:
  Sha256();
  void add(const void* p, size_t n);
  // The digest of everything added; the object is spent afterwards.
  Digest finish();
};

}  // namespace vemrik
