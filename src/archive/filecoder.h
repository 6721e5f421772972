// The per-file loop: compression cuts a file into blocks and proves every
// block's segment stream by reading it back before coding it; extraction,
// comparison and skipping decode exactly a file's bytes.
#pragma once

#include <cstdio>

#include "archive/engine.h"
#include "archive/trailer.h"
#include "transform/frames.h"
#include "vemrik/vemrik.h"

namespace vemrik {

// Progress is reported at every positive multiple of 4096 bytes.
inline bool progressDue(int n) { return n > 0 && !(n & 4095); }
inline void reportProgress(Events& events, int n) {
  if (progressDue(n)) events.progress(n);
}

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
