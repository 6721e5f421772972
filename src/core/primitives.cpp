// The start of the random sequence, the run's memory account, and the blocks
// that arrays are made of.
#include "core/primitives.h"

#include <sys/mman.h>

#include <cstdint>

namespace vemrik {

MemoryAccount::MemoryAccount() : inUse_(fixedTableBytes), peak_(fixedTableBytes) {}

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
}  // namespace

char* allocateZeroed(size_t bytes, bool largePages) {
  if (bytes < mappedFrom) return static_cast<char*>(std::calloc(bytes, 1));
  // Map a huge page more than asked, keep the aligned part, return the rest.
  const size_t whole = (bytes + hugePage - 1) & ~(hugePage - 1);
  void* const raw = mmap(nullptr, whole + hugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  char* const start = static_cast<char*>(raw);
  char* const aligned = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(start) + hugePage - 1) & ~uintptr_t(hugePage - 1));
  if (aligned > start) munmap(start, size_t(aligned - start));
  const size_t tail = size_t(start + whole + hugePage - (aligned + whole));
  if (tail) munmap(aligned + whole, tail);
#ifdef MADV_HUGEPAGE
  if (largePages) madvise(aligned, whole, MADV_HUGEPAGE);  // only a hint: small pages work too
#else
  (void)largePages;
#endif
  return aligned;
}

void releaseZeroed(char* block, size_t bytes) {
  if (bytes < mappedFrom) {
    std::free(block);
    return;
  }
  munmap(block, (bytes + hugePage - 1) & ~(hugePage - 1));
}

}  // namespace vemrik
