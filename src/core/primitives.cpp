// The start of the random sequence and the run's memory account.
#include "core/primitives.h"

namespace vemrik {

MemoryAccount::MemoryAccount() : inUse_(fixedTableBytes), peak_(fixedTableBytes) {}

Random::Random() {
  table[0] = 123456789;
  table[1] = 987654321;
  for (int j = 0; j < 62; ++j) table[j + 2] = table[j + 1] * 11 + (table[j] * 23 >> 4);
}

}  // namespace vemrik
