// Construction of the context map and its once-per-byte bookkeeping: the run
// of the byte just completed, and the slots of a context seen exactly once.
#include "core/contextmap.h"

#include <algorithm>

namespace vemrik {

ContextMap::ContextMap(MemoryAccount& mem, Random& random, int m, int c)
    : contexts(c),
      buckets(mem, m >> 6),
      bitSlot(mem, c),
      slotStart(mem, c),
      hashes(mem, c),
      runInfo(mem, c),
      stateMaps(mem, 256 * c),
      trainNext(size_t(c)),
      rnd(random),
      mask(U32((m >> 6) - 1)) {
  std::fill_n(stateMaps.data(), 256 * c, freshEntry);
  for (int i = 0; i < contexts; ++i) {
    trainNext[size_t(i)] = &stateMaps[256 * i];
    slotStart[i] = bitSlot[i] = buckets[0].slots[0];
    runInfo[i] = buckets[0].slots[0] + 3;
  }
}

// A context seen once, followed by byte b, will most likely be followed by b
// again: give the slots of bits 2..7 of b the states of one 0 or one 1 seen.
void ContextMap::prepareSeenOnce(U32 h, int b) {
  const int c = b + 256;
  U8* p = find(h, c >> 6);
  p[0] = U8(((c >> 5) & 1) + 1);
  p[1 + ((c >> 5) & 1)] = U8(((c >> 4) & 1) + 1);
  p[3 + ((c >> 4) & 3)] = U8(((c >> 3) & 1) + 1);
  p = find(h, c >> 3);
  p[0] = U8(((c >> 2) & 1) + 1);
  p[1 + ((c >> 2) & 1)] = U8(((c >> 1) & 1) + 1);
  p[3 + ((c >> 1) & 3)] = U8((c & 1) + 1);
}

// Even counts: only one byte has ever followed; odd counts: another byte has
// broken the run. 254 is the ceiling of an unbroken run; 255 falls back to 128.
void ContextMap::recordRun(U8* run, int c1) {
  if (run[0] == 0) {
    run[0] = 2;
    run[1] = U8(c1);
  } else if (run[1] != c1) {
    run[0] = 1;
    run[1] = U8(c1);
  } else if (run[0] <= 253) {
    run[0] = U8(run[0] + 2);
  } else if (run[0] == 255) {
    run[0] = 128;
  }
}


// The count is exact unless an operation of this bit may change a pending
// history before its own update reads it: two contexts updating the same
// byte, a run record written over a history at a byte boundary, or, for a
// history that would draw, a lookup in its bucket (which may clear its slot).
// Lookups come at bit 0 (bucket h + 1, and for a context seen once h + 4..7
// and h + 32..63) and at bits 2 and 5 (bucket h + cc). Such cases are rare,
// and for them the map gives its exact count at the end. K outcomes are
// predicted at once: partial byte ccs[k] with last bit ys[k].
template <int K>
void ContextMap::predict(int bp, const int* ccs, const int* ys, int* counts, bool* sure) const {
  const int n = setCount;
  U8* const* const slots = bitSlot.data();
  const U32* const hs = hashes.data();
  U64 seen[16] = {};  // buckets of the pending histories, by their low 10 bits
  U32 drawing[K][64];
  int nd[K] = {};
  bool distinct = true;
  for (int i = 0; i < n; ++i) {
    const U8* p = slots[i];
    if (!p) continue;
    const U32 b = bucketOf(p);
    U64& word = seen[(b >> 6) & 15];
    const U64 bit = U64(1) << (b & 63);
    if (word & bit) {
      for (int j = 0; j < i; ++j)
        if (slots[j] == p) distinct = false;
    }
    word |= bit;
    for (int k = 0; k < K; ++k)
      if (drawsOnUpdate(*p, ys[k])) drawing[k][nd[k]++] = b;
  }
  if (bp == 0 && distinct) {
    for (int j = 0; j < n && distinct; ++j) {
      const U8* r = runInfo[j];
      const U32 b = bucketOf(r);
      if (seen[(b >> 6) & 15] >> (b & 63) & 1) {
        for (int k = 0; k < n; ++k)
          if (slots[k] && (slots[k] == r || slots[k] == r + 1)) distinct = false;
      }
    }
  }
  for (int k = 0; k < K; ++k) {
    counts[k] = nd[k];
    sure[k] = distinct;
    if (nd[k] == 0 || !distinct || !(bp == 0 || bp == 2 || bp == 5)) continue;
    for (int d = 0; d < nd[k] && sure[k]; ++d) {
      for (int j = 0; j < n; ++j) {
        const U32 off = (drawing[k][d] - hs[j]) & mask;
        const bool hit = bp == 0 ? (off == 1 || (off >= 4 && off < 8) || (off >= 32 && off < 64)) : off == U32(ccs[k]);
        if (hit) {
          sure[k] = false;
          break;
        }
      }
    }
  }
}

int ContextMap::predictDraws(int cc, int bp, int y1, bool& certain) const {
  int count = 0;
  predict<1>(bp, &cc, &y1, &count, &certain);
  return count;
}

void ContextMap::predictNext(int cc, int bp) {
  if (bp == 7) return;  // the next bit starts a byte, with contexts not set yet
  const int ccs[2] = {2 * cc, 2 * cc + 1}, ys[2] = {0, 1};
  int counts[2];
  bool sure[2];
  predict<2>(bp + 1, ccs, ys, counts, sure);
  board_->predictNext(unit_, counts, sure);
}

}  // namespace vemrik
