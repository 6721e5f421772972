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

struct StringSource {
  const std::string& s;
  size_t at = 0;
  int get() { return at < s.size() ? s[at++] & 255 : -1; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vemrik::MemoryAccount mem;
  vemrik::BufferSource input(data, size);
  vemrik::ByteReader in(input, 0);
  // Made twice, as compression does: the second time from the first's cuts.
  vemrik::SegmentCuts cuts;
  std::string segments, again;
  for (std::string* out : {&segments, &again}) {
    in.seek(0);
    cuts.rewind();
    vemrik::SegmentWriter writer(mem, in, cuts, int(size));
    for (int b; (b = writer.get()) >= 0;) *out += char(b);
  }
  if (mem.inUse() != vemrik::fixedTableBytes || again != segments) std::abort();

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

  vemrik::SegmentReader reader(false);
  StringSource source{segments};
  std::string back;
  for (size_t i = 0; i < size; ++i) back += char(reader.next(source, int(size - i)));
  if (!exe && back != std::string(reinterpret_cast<const char*>(data), size)) std::abort();
  return 0;
}
