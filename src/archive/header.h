// SPDX-License-Identifier: GPL-3.0-or-later
// The archive header: a text of a first line "vemrik -<level>", one line
// "size<TAB>stored name" per file, each ended by CR LF, and the byte 0x1A.
// Archives that carry checksums say so after the level digit: a reader of
// the plain format looks no further than the digit on that line. A block
// archive's first line starts "vemrik +" instead, within the characters
// every reader checks, so that a reader of single streams says it is not
// an archive of its kind rather than decoding its blocks as one stream.
#pragma once

#include "core/bytes.h"
#include "core/primitives.h"

namespace vemrik {

constexpr const char* headerMagic = "vemrik -";
constexpr const char* blockMagic = "vemrik +";
constexpr int headerMagicLength = 8;
constexpr const char* checksumMarker = " +crc";

// Reads header lines into one counted buffer that grows with the longest line.
class LineReader {
  Array<char> s;
  bool marked = false;

 public:
  explicit LineReader(MemoryAccount& mem) : s(mem, 256) {}
  // The next line without CR, or null at 0x1A or the end of the bytes. The
  // text stays valid until the next call.
  const char* next(ByteReader& in);
  // Whether the last null came from the 0x1A that ends a header, rather than
  // from the end of the file (a header cut short).
  bool endMarkSeen() const { return marked; }
  // After a null: the bytes of the unfinished line, without CR.
  const char* partial() const { return s.data(); }
};

}  // namespace vemrik
