// The stream state of one coding run: the bit just coded, the partial byte,
// the last four bytes, the bit position, the byte count and the ring of every
// coded byte. The predictor alone writes it; models read it.
#pragma once

#include "core/primitives.h"

namespace vemrik {

class Stream {
  Array<U8> ring;
  U32 mask;

 public:
  int y = 0;     // the bit just coded
  int c0 = 1;    // bits of the current byte behind a leading 1, 1..255
  U32 c4 = 0;    // the last four whole bytes, most recent in the low byte
  int bpos = 0;  // bits of the current byte already coded, 0..7
  int pos = 0;   // whole bytes coded since the start of the run

  // A ring of historyBytes bytes, a power of two.
  Stream(MemoryAccount& mem, int historyBytes) : ring(mem, historyBytes), mask(U32(historyBytes - 1)) {}

  // The byte at absolute position i.
  U8 at(U32 i) const { return ring[int(i & mask)]; }
  // The i-th most recent whole byte; buf(1) is the byte completed last.
  int buf(int i) const { return ring[int(U32(pos - i) & mask)]; }
  int size() const { return ring.size(); }

  // Appends bit y1: c0 and bpos, and at a byte boundary the ring, pos and c4.
  void update(int y1) {
    y = y1;
    c0 += c0 + y1;
    if (c0 >= 256) pushByte(c0 - 256);
    else bpos = (bpos + 1) & 7;
  }

  // Completes byte c at once (bpos must be 0 or the byte's last bit).
  void pushByte(int c) {
    ring[int(U32(pos) & mask)] = U8(c);
    ++pos;
    c4 = (c4 << 8) + U32(c);
    c0 = 1;
    bpos = 0;
  }
};

}  // namespace vemrik
