// SPDX-License-Identifier: GPL-3.0-or-later
// The count that the two threads of compression wait on: one thread raises
// it, the other first spins on it and then sleeps on it, so that a short wait
// costs no system call while a thread that finds no free core gives its core
// away instead of spinning on it.
#pragma once

#include <atomic>

#include "core/os.h"
#include "core/primitives.h"

namespace vemrik {

// A count that one thread raises and one other thread waits on until it
// reaches a wanted value. The raiser makes a system call only when the
// waiter sleeps and the want is met, so a waiter that wants a batch is woken
// once for it. Counts wrap; a waiter never wants more than 2^31 ahead.
class Counter {
  std::atomic<U32> value_{0};
  std::atomic<U32> wanted_{0};
  std::atomic<U32> bell_{0};  // what a sleeper sleeps on: rung to wake it
  std::atomic<bool> sleeping_{false};
  std::atomic<bool> roused_{false};

  static bool reached(U32 v, U32 want) { return int32_t(v - want) >= 0; }

  void ring() {
    bell_.fetch_add(1, std::memory_order_seq_cst);
    os::wakeSleepers(bell_);
  }

 public:
  U32 load() const { return value_.load(std::memory_order_acquire); }

  void publish(U32 v) {
    value_.store(v, std::memory_order_seq_cst);
    if (sleeping_.load(std::memory_order_seq_cst) && reached(v, wanted_.load(std::memory_order_seq_cst))) ring();
  }

  // The raiser is about to wait on the waiter: until calm(), a waiter takes
  // what it needs and sleeps for no more.
  void rouse() {
    roused_.store(true, std::memory_order_seq_cst);
    if (sleeping_.load(std::memory_order_seq_cst)) ring();
  }
  void calm() { roused_.store(false, std::memory_order_relaxed); }

  // Waits until the count has reached want, and returns it. A waiter that
  // has spun a while sleeps until the count reaches drowsy (at least want),
  // so that the raiser, which may share the core, has it for a longer run
  // and the sleeper is woken once for it.
  U32 awaitAtLeast(U32 want, U32 drowsy) {
    for (int i = 0; i < 256; ++i) {
      const U32 v = load();
      if (reached(v, want)) return v;
      os::spinPause();
    }
    for (;;) {
      // A ring after the bell is read makes the sleep return at once.
      const U32 bell = bell_.load(std::memory_order_seq_cst);
      wanted_.store(drowsy, std::memory_order_seq_cst);
      sleeping_.store(true, std::memory_order_seq_cst);
      if (roused_.load(std::memory_order_seq_cst)) wanted_.store(want, std::memory_order_seq_cst);
      const U32 v = value_.load(std::memory_order_seq_cst);
      if (reached(v, wanted_.load(std::memory_order_relaxed))) {
        sleeping_.store(false, std::memory_order_relaxed);
        return load();
      }
      os::sleepWhile(bell_, bell);
      sleeping_.store(false, std::memory_order_relaxed);
    }
  }
  U32 awaitAtLeast(U32 want) { return awaitAtLeast(want, want); }
};

}  // namespace vemrik
