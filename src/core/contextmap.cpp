// SPDX-License-Identifier: GPL-3.0-or-later
// Construction of the context map and the slots of a context seen exactly
// once.
#include "core/contextmap.h"

#include <algorithm>

namespace vemrik {

StateInputs::StateInputs(MemoryAccount& mem, int c, const MixerKernel& k, int fewest)
    : table(mem, 256 * c),
      trained(size_t(c)),
      entries(size_t(c), freshEntry),
      kernel(c >= fewest ? k.state_inputs : nullptr) {
  std::fill_n(table.data(), 256 * c, freshEntry);
  for (int i = 0; i < c; ++i) trained[size_t(i)] = U32(256 * i);
}

ContextMap::ContextMap(MemoryAccount& mem, Random& random, int m, int c, const MixerKernel& kernel)
    : contexts(c),
      buckets(mem, m >> 6),
      bitSlot(mem, c),
      slotStart(mem, c),
      hashes(mem, c),
      runInfo(mem, c),
      pass(mem, c, kernel, fewestForKernel),
      found(size_t(c)),
      runFound(size_t(c)),
      rnd(random),
      mask(U32((m >> 6) - 1)) {
  for (int i = 0; i < contexts; ++i) {
    slotStart[i] = bitSlot[i] = buckets[0].slots[0];
    runInfo[i] = buckets[0].slots[0] + 3;
  }
}

// A context seen once, followed by byte b, will most likely be followed by b
// again: give the slots of bits 2..7 of b the states of one 0 or one 1 seen.
void ContextMap::prepareSeenOnce(U32 h, int b) {
  const int c = b + 256;
  __builtin_prefetch(&buckets[int((h + U32(c >> 3)) & mask)]);
  U8* p = find(h, c >> 6);
  p[0] = U8(((c >> 5) & 1) + 1);
  p[1 + ((c >> 5) & 1)] = U8(((c >> 4) & 1) + 1);
  p[3 + ((c >> 4) & 3)] = U8(((c >> 3) & 1) + 1);
  p = find(h, c >> 3);
  p[0] = U8(((c >> 2) & 1) + 1);
  p[1 + ((c >> 2) & 1)] = U8(((c >> 1) & 1) + 1);
  p[3 + ((c >> 1) & 3)] = U8((c & 1) + 1);
}

}  // namespace vemrik
