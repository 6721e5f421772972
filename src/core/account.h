// SPDX-License-Identifier: GPL-3.0-or-later
// What only the library does with a run's memory account: count what its
// tables take, and say whether they ask for large pages. Callers of the
// library only read the account.
#pragma once

#include <atomic>
#include <cstdint>

#include "vemrik/vemrik.h"

namespace vemrik {

// A block archive's blocks in flight each count in an account of their own
// whose changes also count in the run's, from their threads: the counts
// are atomic.
struct MemoryAccount::State {
  std::atomic<int64_t> inUse;
  std::atomic<int64_t> peak;
  bool largePages = false;
  MemoryAccount* parent = nullptr;
  explicit State(int64_t start) : inUse(start), peak(start) {}
};

namespace detail {

struct AccountKeeper {
  // Tables are made and freed far from the per-bit path, so an atomic count
  // costs nothing that shows.
  static void add(MemoryAccount& account, int64_t bytes) {
    for (MemoryAccount* a = &account; a; a = a->state_->parent) {
      MemoryAccount::State& s = *a->state_;
      const int64_t now = s.inUse.fetch_add(bytes, std::memory_order_relaxed) + bytes;
      int64_t peak = s.peak.load(std::memory_order_relaxed);
      while (now > peak && !s.peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
      }
    }
  }
  static void setLargePages(MemoryAccount& account, bool on) { account.state_->largePages = on; }
  // What part counts from now on counts in whole too; part takes whole's
  // choice of pages. Set before part counts anything.
  static void countIn(MemoryAccount& part, MemoryAccount& whole) {
    part.state_->parent = &whole;
    part.state_->largePages = whole.state_->largePages;
  }
};

}  // namespace detail
}  // namespace vemrik
