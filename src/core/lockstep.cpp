// The system side of waiting: futex sleep and wake on Linux, plain yielding
// elsewhere.
#include "core/lockstep.h"

#include <sched.h>

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace vemrik {

void yieldCore() { sched_yield(); }

void sleepWhile(std::atomic<U32>& word, U32 seen) {
#if defined(__linux__)
  // Returns at once when the value is no longer seen, and on any wake-up.
  syscall(SYS_futex, reinterpret_cast<U32*>(&word), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
#else
  (void)word;
  (void)seen;
  sched_yield();
#endif
}

void wakeSleepers(std::atomic<U32>& word) {
#if defined(__linux__)
  syscall(SYS_futex, reinterpret_cast<U32*>(&word), FUTEX_WAKE_PRIVATE, 0x7fffffff, nullptr, nullptr, 0);
#else
  (void)word;
#endif
}

}  // namespace vemrik
