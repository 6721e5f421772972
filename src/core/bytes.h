// SPDX-License-Identifier: GPL-3.0-or-later
// Buffered byte streams over the public Source and Sink: the coder writes and
// reads one byte at a time, and a virtual call per byte would cost more than
// the byte's bookkeeping, so bytes go through a buffer of 64 KiB.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "vemrik/vemrik.h"

namespace vemrik {

class ByteWriter {
  Sink& sink;
  std::vector<unsigned char> buffer;
  size_t used = 0;
  int64_t flushed = 0;

 public:
  explicit ByteWriter(Sink& out) : sink(out), buffer(65536) {}
  void put(int c) {
    if (used == buffer.size()) flush();
    buffer[used++] = static_cast<unsigned char>(c);
  }
  void write(const void* p, size_t n) {
    const unsigned char* b = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; ++i) put(b[i]);
  }
  // Hands what is buffered to the sink.
  void flush() {
    if (used) sink.write(buffer.data(), used);
    flushed += int64_t(used);
    used = 0;
  }
  // Bytes written so far, buffered ones included.
  int64_t count() const { return flushed + int64_t(used); }
};

// Reads a source from an offset on, up to a limit (-1: to its end); get() is
// -1 past that.
class ByteReader {
  Source& source;
  std::vector<unsigned char> buffer;
  int64_t next;   // offset of the byte after the buffer
  int64_t limit;  // -1: none
  size_t at = 0, filled = 0;

  int refill() {
    size_t want = buffer.size();
    if (limit >= 0 && int64_t(want) > limit - next) want = size_t(limit - next);
    filled = want ? source.readAt(next, buffer.data(), want) : 0;
    next += int64_t(filled);
    at = 0;
    if (filled == 0) return -1;
    return buffer[at++];
  }

 public:
  ByteReader(Source& in, int64_t from, int64_t upTo = -1) : source(in), buffer(65536), next(from), limit(upTo) {}
  int get() { return at < filled ? buffer[at++] : refill(); }
  // Gives the last byte read back, once.
  void unget() {
    if (at > 0) --at;
  }
  // Offset of the next byte get() returns.
  int64_t offset() const { return next - int64_t(filled - at); }
  // Reads on from offset to; within the buffer nothing is read again, which
  // serves detection's short steps back.
  void seek(int64_t to) {
    const int64_t first = next - int64_t(filled);
    if (to >= first && to <= next) {
      at = size_t(to - first);
      return;
    }
    next = to;
    at = filled = 0;
  }
  // Copies up to n bytes to p; fewer only where the bytes end.
  size_t read(void* p, size_t n) {
    unsigned char* out = static_cast<unsigned char*>(p);
    size_t done = 0;
    while (done < n) {
      if (at == filled) {
        if (refill() < 0) break;
        --at;  // refill() handed out the first byte: take it with the rest
      }
      const size_t take = std::min(n - done, filled - at);
      std::memcpy(out + done, buffer.data() + at, take);
      at += take;
      done += take;
    }
    return done;
  }
};

}  // namespace vemrik
