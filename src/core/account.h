// What only the library does with a run's memory account: count what its
// tables take, and say whether they ask for large pages. Callers of the
// library only read the account.
#pragma once

#include "vemrik/vemrik.h"

namespace vemrik::detail {

struct AccountKeeper {
  static void add(MemoryAccount& account, int64_t bytes) {
    account.inUse_ += bytes;
    if (account.inUse_ > account.peak_) account.peak_ = account.inUse_;
  }
  static void setLargePages(MemoryAccount& account, bool on) { account.largePages_ = on; }
};

}  // namespace vemrik::detail
