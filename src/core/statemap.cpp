// SPDX-License-Identifier: GPL-3.0-or-later
// The bit-history state machine and the starting contents of the adaptive maps.
#include "core/statemap.h"

#include <algorithm>
#include <cstring>

namespace vemrik {

StateMap::StateMap(MemoryAccount& mem, int n) : entries(n), t(mem, n) {
  std::fill_n(t.data(), entries, 1u << 31);
}

// Bucket j starts at the probability of the middle of its stretch interval,
// with count 6 so that early learning is already moderate.
APM::APM(MemoryAccount& mem, int n) : entries(n * 24), t(mem, n * 24) {
  U32 row[24];
  for (int j = 0; j < 24; ++j) row[j] = (U32(squash((2 * j + 1) * 4096 / 48 - 2048)) << 20) + 6;
  U32* const p = t.data();
  for (int i = 0; i < entries; ++i) p[i] = row[i % 24];
}

// Every context starts with the same row of 33 buckets.
APM1::APM1(MemoryAccount& mem, int n) : contexts(n), t(mem, n * 33) {
  U16 row[33];
  for (int j = 0; j < 33; ++j) row[j] = U16(squash((j - 16) * 128) * 16);
  U16* const p = t.data();
  for (int i = 0; i < contexts; ++i) std::memcpy(p + 33 * i, row, sizeof row);
}

}  // namespace vemrik
