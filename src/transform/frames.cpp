// SPDX-License-Identifier: GPL-3.0-or-later
// The segment writer: asks detection where each segment of a block ends and
// writes its frame.
#include "transform/frames.h"

#include "transform/detect.h"

namespace vemrik {
namespace {

void copyBytes(std::FILE* in, std::FILE* out, int n) {
  for (int i = 0; i < n; ++i) putc_unlocked(getc_unlocked(in), out);
}

}  // namespace

bool writeSegments(MemoryAccount& mem, std::FILE* in, std::FILE* out, int n) {
  long start = ftell(in);
  Filetype type = Filetype::DEFAULT;
  while (n > 0) {
    const int next = detect(mem, in, n, type);
    if (next < 0) return false;
    const long end = ftell(in);
    fseek(in, start, SEEK_SET);
    const int len = int(end - start);
    n -= len;
    if (len > 0) {
      U8 header[frameHeaderBytes];
      frameHeader(header, type, len);
      fwrite(header, 1, sizeof header, out);
      if (type == Filetype::EXE)
        encode_exe(mem, in, out, len, int(start));
      else
        copyBytes(in, out, len);
    }
    start = end;
    type = Filetype(next);
  }
  return true;
}

}  // namespace vemrik
