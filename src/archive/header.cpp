// SPDX-License-Identifier: GPL-3.0-or-later
// Header lines and the name rules of the archive format.
#include "archive/header.h"

#include <cstring>

namespace vemrik {

const char* LineReader::next(ByteReader& in) {
  int n = 0;
  for (;;) {
    const int c = in.get();
    if (c < 0 || c == 26) {
      marked = c == 26;
      s[n] = 0;  // in range: a byte is stored only below the last one
      return nullptr;
    }
    if (c == '\r') continue;
    if (n >= s.size() - 1) s.resize(2 * n + 1);
    if (c == '\n') {
      s[n] = 0;
      return s.data();
    }
    s[n++] = char(c);
  }
}

bool looksLikeArchive(Source& bytes) {
  char first[headerMagicLength];
  if (bytes.readAt(0, first, sizeof first) != sizeof first) return false;
  return std::memcmp(first, headerMagic, sizeof first) == 0 || std::memcmp(first, blockMagic, sizeof first) == 0;
}

bool safeStoredName(const char* name) {
  if (name[0] == '/' || name[0] == '\\') return false;
  if (name[0] && name[1] == ':') return false;
  const char* part = name;
  for (const char* p = name;; ++p) {
    if (*p == '/' || *p == '\\' || *p == 0) {
      if (p - part == 2 && part[0] == '.' && part[1] == '.') return false;
      if (*p == 0) return true;
      part = p + 1;
    }
  }
}

}  // namespace vemrik
