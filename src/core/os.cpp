// SPDX-License-Identifier: GPL-3.0-or-later
// The system side of os.h: Linux and POSIX calls where they exist, the
// standard library's nearest equivalent elsewhere.
#include "core/os.h"

#include <cstdlib>
#include <cstring>
#include <thread>

#if defined(__linux__)
#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif
#if __has_include(<sys/mman.h>)
#include <sys/mman.h>
#define VEMRIK_MMAP 1
#endif
#if defined(VEMRIK_X86)
#include <cpuid.h>
#endif

namespace vemrik::os {

void yieldThread() { std::this_thread::yield(); }

void sleepWhile(std::atomic<uint32_t>& word, uint32_t seen) {
#if defined(__linux__)
  // Returns at once when the value is no longer seen, and on any wake-up.
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
#else
  (void)word;
  (void)seen;
  yieldThread();
#endif
}

void wakeSleepers(std::atomic<uint32_t>& word) {
#if defined(__linux__)
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 0x7fffffff, nullptr, nullptr, 0);
#else
  (void)word;
#endif
}

char* mapZeroed(size_t bytes, size_t align) {
#if defined(VEMRIK_MMAP)
  // Map align more than asked, keep the aligned part, return the rest.
  void* const raw = mmap(nullptr, bytes + align, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  char* const start = static_cast<char*>(raw);
  char* const aligned = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(start) + align - 1) & ~uintptr_t(align - 1));
  if (aligned > start) munmap(start, size_t(aligned - start));
  const size_t tail = size_t(start + align - aligned);
  if (tail) munmap(aligned + bytes, tail);
  return aligned;
#else
  char* const block = static_cast<char*>(std::aligned_alloc(align, bytes));
  if (block) std::memset(block, 0, bytes);
  return block;
#endif
}

void unmapZeroed(char* block, size_t bytes) {
#if defined(VEMRIK_MMAP)
  munmap(block, bytes);
#else
  (void)bytes;
  std::free(block);
#endif
}

void adviseLargePages(char* block, size_t bytes) {
#if defined(VEMRIK_MMAP) && defined(MADV_HUGEPAGE)
  madvise(block, bytes, MADV_HUGEPAGE);
#else
  (void)block;
  (void)bytes;
#endif
}

int usableProcessors() {
#if defined(__linux__)
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
#endif
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? int(n) : 1;
}

#if defined(VEMRIK_X86)
bool avx2Usable() {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_OSXSAVE) || !(c & bit_AVX)) return false;
  unsigned xcr0, xcr0High;
  __asm__("xgetbv" : "=a"(xcr0), "=d"(xcr0High) : "c"(0));
  if ((xcr0 & 6) != 6) return false;  // the XMM and YMM state
  return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & bit_AVX2);
}

bool avx512Usable() {
  if (!avx2Usable()) return false;
  unsigned a, b, c, d, xcr0High, xcr0;
  __asm__("xgetbv" : "=a"(xcr0), "=d"(xcr0High) : "c"(0));
  if ((xcr0 & 0xe0) != 0xe0) return false;  // the mask registers and all of the ZMM state
  const unsigned needed = bit_AVX512F | bit_AVX512BW | bit_AVX512VL;
  return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & needed) == needed;
}
#endif

}  // namespace vemrik::os
