// SPDX-License-Identifier: GPL-3.0-or-later
// What the engine asks of the processor and the system, in one place: the
// spin hint, giving a core away, sleeping on a word until another thread
// wakes it, memory mapped straight from the system and its large pages, and
// the count of processors the run may use. Each has a fallback where the
// platform lacks it, so the rest of the engine is written once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace vemrik::os {

// One step of a busy wait: tells the core that this is a spin loop, so that
// it gives its pipeline to a sibling thread meanwhile. A processor without
// such a hint simply spins.
inline void spinPause() {
#if defined(VEMRIK_X86)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  __asm__ __volatile__("yield");
#endif
}

// Lets another runnable thread have this core.
void yieldThread();

// Sleeps while word holds seen, until wakeSleepers(word). It may return
// early (at once where the system cannot sleep on a word: it then only
// yields), so callers test their condition again.
void sleepWhile(std::atomic<uint32_t>& word, uint32_t seen);
// Wakes every thread asleep in sleepWhile on word.
void wakeSleepers(std::atomic<uint32_t>& word);

// bytes (a multiple of align, a power of two) of zeroed memory on an align
// boundary, mapped straight from the system where it can, so that releasing
// them gives the pages back; null when there is no memory to give.
char* mapZeroed(size_t bytes, size_t align);
void unmapZeroed(char* block, size_t bytes);

// Asks for [block, block + bytes) to live in large pages: only a hint, which
// a system without them ignores.
void adviseLargePages(char* block, size_t bytes);

// The processors this process may run on, which a CPU set can make fewer
// than those online; at least 1.
int usableProcessors();

#if defined(VEMRIK_X86)
// Whether AVX2 instructions run here: the processor has them and the system
// saves their registers across a switch of threads.
bool avx2Usable();
// Whether the AVX-512 instructions of the kernels (F, BW and VL) run here,
// the system saving their registers too.
bool avx512Usable();
#endif

}  // namespace vemrik::os
