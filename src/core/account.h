// SPDX-License-Identifier: GPL-3.0-or-later
// What only the library does with a run's memory account: count what its
// tables take, and say whether they ask for large pages. Callers of the
// library only read the account.
#pragma once

#include "vemrik/vemrik.h"

namespace vemrik::detail {

struct AccountKeeper {
  // Tables are made and freed far from the per-bit path, so an atomic count
  // costs nothing that shows.
  static void add(MemoryAccount& account, int64_t bytes) {
    for (MemoryAccount* a = &account; a; a = a->parent_) {
      const int64_t now = __atomic_add_fetch(&a->inUse_, bytes, __ATOMIC_RELAXED);
      int64_t peak = __atomic_load_n(&a->peak_, __ATOMIC_RELAXED);
      while (now > peak &&
             !__atomic_compare_exchange_n(&a->peak_, &peak, now, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
      }
    }
  }
  static void setLargePages(MemoryAccount& account, bool on) { account.largePages_ = on; }
  // What part counts from now on counts in whole too; part takes whole's
  // choice of pages. Set before part counts anything.
  static void countIn(MemoryAccount& part, MemoryAccount& whole) {
    part.parent_ = &whole;
    part.largePages_ = whole.largePages_;
  }
};

}  // namespace vemrik::detail
