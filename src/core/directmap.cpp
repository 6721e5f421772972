// Construction of the direct and run maps and the run map's byte step.
#include "core/directmap.h"

DirectContextMap::DirectContextMap(int n) : table(n), current(&table[0]) {
  for (int i = 0; i < n; ++i) table[i] = 32768;
}

RunMap::RunMap(int m) : table(m / 4), current(table[0] + 1) {}

void RunMap::set(U32 cx) {
  const int c1 = buf(1);
  if (current[0] == 0 || current[1] != c1) {
    current[0] = 1;
    current[1] = U8(c1);
  } else if (current[0] < 255) {
    ++current[0];
  }
  current = table[cx] + 1;
}
