// The arithmetic coder: a carry-less binary coder on a 32-bit interval that
// codes or decodes one bit with a given 12-bit probability. It knows nothing
// of the models; the caller asks them for the probability and tells them the
// bit.
//
// Fast because the step is inline, the split uses two 32x12-bit products, and
// bytes move through unlocked single-character stdio.
#pragma once

#include <cstdio>

#include "core/primitives.h"

namespace vemrik {

namespace arith {
// The split point of [x1, x2] for probability p (0..4095) that the bit is 1.
inline U32 split(U32 x1, U32 x2, int p) {
  const U32 q = U32(p < 2048 ? p + 1 : p);
  const U32 r = x2 - x1;
  return x1 + (r >> 12) * q + (((r & 0xfff) * q) >> 12);
}
}  // namespace arith

class ArithmeticEncoder {
  std::FILE* out;
  U32 x1 = 0, x2 = 0xffffffff;

 public:
  explicit ArithmeticEncoder(std::FILE* archive) : out(archive) {}

  void code(int bit, int p) {
    const U32 xmid = arith::split(x1, x2, p);
    if (bit)
      x2 = xmid;
    else
      x1 = xmid + 1;
    while (((x1 ^ x2) & 0xff000000) == 0) {
      putc_unlocked(int(x2 >> 24), out);
      x1 <<= 8;
      x2 = (x2 << 8) | 255;
    }
  }

  // The one byte that settles the last interval.
  void flush() { putc_unlocked(int(x1 >> 24), out); }
};

// The archive's bytes as the decoder reads them. Reading past the end gives
// -1; a complete stream is read at most `allowed` bytes past its end, so one
// more means the archive was cut short.
class ArchiveInput {
  std::FILE* in;
  int allowed;
  int pastEnd = 0;

 public:
  ArchiveInput(std::FILE* archive, int allowedPastEnd) : in(archive), allowed(allowedPastEnd) {}
  int get() {
    const int c = getc_unlocked(in);
    if (c == EOF && ++pastEnd > allowed) throw Error("archive is truncated");
    return c;
  }
  // A read that may find the end without it counting as a cut yet.
  int getLenient() {
    const int c = getc_unlocked(in);
    if (c == EOF) ++pastEnd;
    return c;
  }
};

class ArithmeticDecoder {
  ArchiveInput& in;
  U32 x1 = 0, x2 = 0xffffffff, x = 0;

 public:
  // Reads the first four bytes. A short stream is not an error yet: the
  // decoder legitimately reads up to three bytes past the end, and an archive
  // of empty files decodes nothing.
  explicit ArithmeticDecoder(ArchiveInput& input) : in(input) {
    for (int i = 0; i < 4; ++i) x = (x << 8) + U32(in.getLenient() & 255);
  }

  int decode(int p) {
    const U32 xmid = arith::split(x1, x2, p);
    const int bit = x <= xmid;
    if (bit)
      x2 = xmid;
    else
      x1 = xmid + 1;
    while (((x1 ^ x2) & 0xff000000) == 0) {
      x1 <<= 8;
      x2 = (x2 << 8) | 255;
      x = (x << 8) + U32(in.get() & 255);
    }
    return bit;
  }
};

}  // namespace vemrik
