// Waiting between the threads that model one bit together: a published
// counter that waiters first spin on and then sleep on (a futex), so that a
// wait of a fraction of a microsecond costs no system call while a thread
// that finds no free core gives its core away instead of spinning on it.
#pragma once

#include <atomic>

#include "core/primitives.h"

namespace vemrik {

// One busy-wait step: tells the core that this is a spin loop.
inline void spinPause() { __builtin_ia32_pause(); }

// Gives the core away to another runnable thread.
void yieldCore();

// Spins briefly, then yields, until ready() holds.
template <class Ready>
void spinUntil(Ready ready) {
  for (int i = 0; i < 4096; ++i) {
    if (ready()) return;
    spinPause();
  }
  while (!ready()) yieldCore();
}

// A 32-bit counter that one thread publishes and others wait on. Waking costs
// a system call only while someone sleeps. Whatever the publisher wrote
// before publish() is seen by a waiter once its wait returns.
class Signal {
  std::atomic<U32> value_{0};
  std::atomic<U32> sleepers_{0};

  void sleep(U32 seen);
  void wakeAll();

 public:
  U32 load() const { return value_.load(std::memory_order_acquire); }

  void publish(U32 v) {
    value_.store(v, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) != 0) wakeAll();
  }

  // Waits until the value is no longer old, and returns it.
  U32 awaitChange(U32 old) {
    for (int i = 0; i < 8192; ++i) {
      const U32 v = load();
      if (v != old) return v;
      spinPause();
    }
    for (;;) {
      sleepers_.fetch_add(1, std::memory_order_seq_cst);
      const U32 v = value_.load(std::memory_order_seq_cst);
      if (v != old) {
        sleepers_.fetch_sub(1, std::memory_order_relaxed);
        return load();
      }
      sleep(v);
      sleepers_.fetch_sub(1, std::memory_order_relaxed);
    }
  }

  // Waits until the value is want.
  void await(U32 want) {
    for (int i = 0; i < 8192; ++i) {
      if (load() == want) return;
      spinPause();
    }
    for (;;) {
      sleepers_.fetch_add(1, std::memory_order_seq_cst);
      const U32 v = value_.load(std::memory_order_seq_cst);
      if (v == want) {
        sleepers_.fetch_sub(1, std::memory_order_relaxed);
        (void)load();
        return;
      }
      sleep(v);
      sleepers_.fetch_sub(1, std::memory_order_relaxed);
    }
  }
};

}  // namespace vemrik
