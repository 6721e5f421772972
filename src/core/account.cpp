// SPDX-License-Identifier: GPL-3.0-or-later
// The memory account as callers see it: made with the fixed numeric tables
// counted, and read.
#include "core/account.h"

#include "core/primitives.h"

namespace vemrik {

MemoryAccount::MemoryAccount() : state_(new State(fixedTableBytes)) {}
MemoryAccount::~MemoryAccount() = default;
int64_t MemoryAccount::inUse() const { return state_->inUse.load(std::memory_order_relaxed); }
int64_t MemoryAccount::peak() const { return state_->peak.load(std::memory_order_relaxed); }
bool MemoryAccount::largePages() const { return state_->largePages; }

}  // namespace vemrik
