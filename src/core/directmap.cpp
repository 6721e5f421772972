// SPDX-License-Identifier: GPL-3.0-or-later
// Construction of the direct and run maps and the run map's byte step.
#include "core/directmap.h"

#include <algorithm>

namespace vemrik {

DirectContextMap::DirectContextMap(MemoryAccount& mem, int n) : table(mem, n), current(&table[0]) {
  std::fill_n(table.data(), n, U16(32768));
}

RunMap::RunMap(MemoryAccount& mem, int m) : table(mem, m / 4), current(table[0] + 1) {}

void RunMap::set(U32 cx, int c1) {
  if (current[0] == 0 || current[1] != c1) {
    current[0] = 1;
    current[1] = U8(c1);
  } else if (current[0] < 255) {
    ++current[0];
  }
  current = table[cx] + 1;
}

}  // namespace vemrik
