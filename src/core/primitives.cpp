// SPDX-License-Identifier: GPL-3.0-or-later
// The start of the random sequence and the blocks that arrays are made of.
#include "core/primitives.h"

#include <cstdint>

#include "core/os.h"

namespace vemrik {

Random::Random() {
  table[0] = 123456789;
  table[1] = 987654321;
  for (int j = 0; j < 62; ++j) table[j + 2] = table[j + 1] * 11 + (table[j] * 23 >> 4);
}

namespace {
constexpr size_t hugePage = size_t(1) << 21;
// Below this a block is small enough to share pages with others. Under
// AddressSanitizer every block comes from the allocator, which guards its
// edges.
#if defined(__SANITIZE_ADDRESS__)
#define VEMRIK_GUARDED_BLOCKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VEMRIK_GUARDED_BLOCKS 1
#endif
#endif
#ifdef VEMRIK_GUARDED_BLOCKS
constexpr size_t mappedFrom = SIZE_MAX;
#else
constexpr size_t mappedFrom = hugePage;
#endif
// A mapped block takes whole huge pages.
size_t mappedBytes(size_t bytes) { return (bytes + hugePage - 1) & ~(hugePage - 1); }
}  // namespace

char* allocateZeroed(size_t bytes, bool largePages) {
  if (bytes < mappedFrom) return static_cast<char*>(std::calloc(bytes, 1));
  const size_t whole = mappedBytes(bytes);
  char* const block = os::mapZeroed(whole, hugePage);
  if (block && largePages) os::adviseLargePages(block, whole);
  return block;
}

void releaseZeroed(char* block, size_t bytes) {
  if (bytes < mappedFrom) {
    std::free(block);
    return;
  }
  os::unmapZeroed(block, mappedBytes(bytes));
}

}  // namespace vemrik
