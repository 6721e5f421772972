// The archive header: a text of a first line "vemrik -<level>", one line
// "size<TAB>stored name" per file, each ended by CR LF, and the byte 0x1A.
#pragma once

#include <cstdio>

#include "core/primitives.h"

namespace vemrik {

constexpr const char* headerMagic = "vemrik -";
constexpr int headerMagicLength = 8;

// Reads header lines into one counted buffer that grows with the longest line.
class LineReader {
  Array<char> s;

 public:
  explicit LineReader(MemoryAccount& mem) : s(mem, 256) {}
  // The next line of f without CR, or null at 0x1A or end of file. The text
  // stays valid until the next call.
  const char* next(std::FILE* f);
};

}  // namespace vemrik
