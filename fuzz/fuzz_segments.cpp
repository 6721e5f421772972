// SPDX-License-Identifier: GPL-3.0-or-later
// The segment layer alone: detection, framing and the x86 transform. Reading
// back what the writer wrote gives the input again, except where an
// executable segment's transform does not invert (which the proof of every
// block catches); and the frames always cover the input exactly.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "transform/frames.h"

namespace {

std::string readWhole(std::FILE* f) {
  std::string s;
  std::rewind(f);
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) s.append(chunk, n);
  return s;
}

struct FileSource {
  std::FILE* f;
  int get() { return getc_unlocked(f); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vemrik::MemoryAccount mem;
  std::FILE* in = std::tmpfile();
  std::FILE* out = std::tmpfile();
  if (size && std::fwrite(data, 1, size, in) != size) std::abort();
  std::rewind(in);
  if (!vemrik::writeSegments(mem, in, out, int(size))) std::abort();
  const std::string segments = readWhole(out);

  // Walk the frames: they must add up to the input.
  size_t at = 0, plain = 0;
  bool exe = false;
  while (at < segments.size()) {
    if (at + 5 > segments.size()) std::abort();
    const int type = segments[at] & 255;
    size_t len = 0;
    for (int k = 1; k <= 4; ++k) len = len << 8 | (segments[at + size_t(k)] & 255);
    if (type > 2 || len == 0) std::abort();
    exe |= type == 2;
    at += 5 + len + (type == 2 ? 8 : 0);
    plain += len;
  }
  if (at != segments.size() || plain != size) std::abort();

  std::rewind(out);
  vemrik::SegmentReader reader(false);
  FileSource source{out};
  std::string back;
  for (size_t i = 0; i < size; ++i) back += char(reader.next(source, int(size - i)));
  if (!exe && back != std::string(reinterpret_cast<const char*>(data), size)) std::abort();
  std::fclose(in);
  std::fclose(out);
  return 0;
}
