// SPDX-License-Identifier: GPL-3.0-or-later
// The per-file loop: compression cuts a file into blocks and proves every
// block's segment stream by reading it back before coding it; extraction,
// comparison and skipping decode exactly a file's bytes.
#pragma once

#include <cstdio>

#include "archive/engine.h"
#include "archive/trailer.h"
#include "core/bytes.h"
#include "transform/frames.h"
#include "vemrik/vemrik.h"

namespace vemrik {

// Progress is reported at every positive multiple of 4096 bytes.
inline bool progressDue(int n) { return n > 0 && !(n & 4095); }
inline void reportProgress(Events& events, int n) {
  if (progressDue(n)) events.progress(n);
}

// Compares decoded bytes one by one with an existing file's, noting the
// first difference ("differ at %d: file=%d archive=%d\n").
class Comparer {
  ByteReader in;
  Events& events;
  bool found = false;
  int at = 0;

 public:
  Comparer(Source& existing, Events& ev) : in(existing, 0), events(ev) {}
  void next(int decoded) {
    const int fc = found ? -1 : in.get();
    if (!found && fc != decoded) {
      char text[80];
      snprintf(text, sizeof text, "differ at %d: file=%d archive=%d\n", at, fc, decoded);
      events.note(text);
      found = true;
    }
    ++at;
  }
  // Once every decoded byte has been compared.
  Comparison result() { return found ? Comparison::differ : in.get() >= 0 ? Comparison::fileIsLonger : Comparison::identical; }
};

// Codes filesize bytes of data through en, block by block; returns the
// checksum of the bytes coded with the file's attributes.
FileCheck compressFile(Compressor& en, MemoryAccount& mem, Events& events, int level, Source& data, long filesize,
                       const Attributes& attributes);

// Decodes filesize bytes into out, or compares them with in (result in
// *comparison), or drops them; returns the checksum of the decoded bytes.
uint32_t extractData(Decompressor& en, SegmentReader& reader, Events& events, long filesize, Sink& out);
uint32_t compareData(Decompressor& en, SegmentReader& reader, Events& events, long filesize, Source& in,
                     Comparison* comparison);
uint32_t skipData(Decompressor& en, SegmentReader& reader, Events& events, long filesize);

}  // namespace vemrik
