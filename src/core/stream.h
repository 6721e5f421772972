// SPDX-License-Identifier: GPL-3.0-or-later
// The stream state of one coding run: the bit just coded, the partial byte,
// the last four bytes, the bit position, the byte count and the ring of every
// coded byte. The predictor alone writes it; models read it. A Stream is a
// small copyable view of that state over a ring it does not own, so that a
// thread that models the same bit can take its own copy; History owns the
// ring and is the stream of a run.
#pragma once

#include "core/primitives.h"

namespace vemrik {

class Stream {
  U8* ring;
  U32 mask;

 public:
  int y = 0;     // the bit just coded
  int c0 = 1;    // bits of the current byte behind a leading 1, 1..255
  U32 c4 = 0;    // the last four whole bytes, most recent in the low byte
  int bpos = 0;  // bits of the current byte already coded, 0..7
  int pos = 0;   // whole bytes coded since the start of the run

  Stream() : ring(nullptr), mask(0) {}
  // A view of historyBytes bytes at ring, a power of two.
  Stream(U8* ringBytes, int historyBytes) : ring(ringBytes), mask(U32(historyBytes - 1)) {}

  // The byte at absolute position i.
  U8 at(U32 i) const { return ring[i & mask]; }
  // The i-th most recent whole byte; buf(1) is the byte completed last.
  int buf(int i) const { return ring[U32(pos - i) & mask]; }
  int size() const { return int(mask + 1); }

  // Appends bit y1: c0 and bpos, and at a byte boundary the ring, pos and c4.
  void update(int y1) {
    y = y1;
    c0 += c0 + y1;
    if (c0 >= 256) pushByte(c0 - 256);
    else bpos = (bpos + 1) & 7;
  }

  // Completes byte c at once (bpos must be 0 or the byte's last bit).
  void pushByte(int c) {
    ring[U32(pos) & mask] = U8(c);
    ++pos;
    c4 = (c4 << 8) + U32(c);
    c0 = 1;
    bpos = 0;
  }
};

namespace detail {
struct HistoryRing {
  Array<U8> bytes;
  HistoryRing(MemoryAccount& mem, int n) : bytes(mem, n) {}
};
}  // namespace detail

// The stream of a run with its ring of historyBytes bytes (a power of two),
// counted in mem.
class History : private detail::HistoryRing, public Stream {
 public:
  History(MemoryAccount& mem, int historyBytes) : HistoryRing(mem, historyBytes), Stream(bytes.data(), historyBytes) {}
  History(const History&) = delete;
  History& operator=(const History&) = delete;
};

}  // namespace vemrik
