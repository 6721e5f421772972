// The start of the random sequence and the run's memory account.
#include "core/primitives.h"

#include <sys/mman.h>

namespace vemrik {

MemoryAccount::MemoryAccount() : inUse_(fixedTableBytes), peak_(fixedTableBytes) {}

Random::Random() {
  table[0] = 123456789;
  table[1] = 987654321;
  for (int j = 0; j < 62; ++j) table[j + 2] = table[j + 1] * 11 + (table[j] * 23 >> 4);
}

namespace {
constexpr size_t hugePage = size_t(1) << 21;
// Below this a block is small enough to share pages with others.
constexpr size_t mappedFrom = hugePage;
}  // namespace

char* allocateZeroed(size_t bytes) {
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
  madvise(aligned, whole, MADV_HUGEPAGE);  // only a hint: small pages work too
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
