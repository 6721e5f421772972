// Header lines and the name rules of the archive format.
#include "app/header.h"

#include <cstring>

#include "app/platform.h"

int exitStatus = 0;
int skippedByPutsize = 0;

bool equals(const char* a, const char* b) {
  for (;; ++a, ++b) {
    int ca = *a & 255, cb = *b & 255;
    if (ca >= 'A' && ca <= 'Z') ca += 'a' - 'A';
    if (cb >= 'A' && cb <= 'Z') cb += 'a' - 'A';
    if (ca != cb) return false;
    // Strings of unequal length already differ at the shorter one's terminator, so neither is read
    // past its end.
    if (ca == 0) return true;
  }
}

const char* getline(FILE* f) {
  static Array<char> s(256);
  int n = 0;
  for (;;) {
    const int c = getc(f);
    // Text collected before the end without a closing LF is dropped, not returned as a last line.
    if (c == EOF || c == 26) return nullptr;
    if (c == '\r') continue;
    // Keeps index n valid for a character or the terminator: at n = 255 the 256-byte buffer grows
    // to 511.
    if (n >= s.size() - 1) s.resize(2 * n + 1);
    if (c == '\n') {
      s[n] = 0;
      return s.data();
    }
    s[n++] = char(c);
  }
}

int putsize(String& header, String& names, const char* path, int base) {
  if (!isRegularFile(path)) return 0;
  FILE* f = fopen(path, "rb");
  if (!f) return 0;
  fseek(f, 0, SEEK_END);
  const long size = ftell(f);
  fclose(f);
  if (size < 0) return 0;
  // Keeps listed sizes within a 32-bit int, which the per-file loops use to count bytes.
  if (size >= 0x80000000L) {
    printf("%s: too large (2 GiB or more), skipping...\n", path);
    ++skippedByPutsize;
    exitStatus = 1;
    return 0;
  }
  if (std::strpbrk(path, "\t\r\n\x1a")) {
    printf("%s: name holds a TAB, CR, LF or 0x1A byte, which an archive cannot store, skipping...\n", path);
    ++skippedByPutsize;
    exitStatus = 1;
    return 0;
  }
  static char blk[24];
  snprintf(blk, sizeof blk, "%ld\t", size);
  header += blk;
  // The header gets the name from base on, while names keeps the whole path. Both must gain one
  // line per file to stay parallel.
  header += path + base;
  header += "\r\n";
  names += path;
  names += "\n";
  return 1;
}

bool safeStoredName(const char* name) {
  if (name[0] == '/' || name[0] == '\\') return false;
  if (name[0] && name[1] == ':') return false;
  const char* part = name;
  for (const char* p = name;; ++p) {
    if (*p == '/' || *p == '\\' || *p == 0) {
      // Only a component of exactly two dots is refused: "a/../b" fails at its second slash, but
      // "..." passes. The terminator counts as a separator, so a final ".." is caught too.
      if (p - part == 2 && part[0] == '.' && part[1] == '.') return false;
      if (*p == 0) return true;
      part = p + 1;
    }
  }
}

void systemError(const char* name) {
  fflush(stdout);
  perror(name);
}
