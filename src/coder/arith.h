// SPDX-License-Identifier: GPL-3.0-or-later
// The arithmetic coder: a carry-less binary coder on a 32-bit interval that
// codes or decodes one bit with a given 12-bit probability. It knows nothing
// of the models; the caller asks them for the probability and tells them the
// bit.
//
// Fast because the step is inline, the split uses two 32x12-bit products, and
// bytes move through buffers of their own.
#pragma once

#include "core/bytes.h"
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
  ByteWriter& out;
  U32 x1 = 0, x2 = 0xffffffff;

 public:
  explicit ArithmeticEncoder(ByteWriter& archive) : out(archive) {}

  void code(int bit, int p) {
    const U32 xmid = arith::split(x1, x2, p);
    if (bit)
      x2 = xmid;
    else
      x1 = xmid + 1;
    while (((x1 ^ x2) & 0xff000000) == 0) {
      out.put(int(x2 >> 24));
      x1 <<= 8;
      x2 = (x2 << 8) | 255;
    }
  }

  // The one byte that settles the last interval.
  void flush() { out.put(int(x1 >> 24)); }
};

// The archive's bytes as the decoder reads them: the coded stream, which ends
// at the end of the file or where the archive says (before its trailer).
// Reading past the end gives -1; a complete stream is read exactly `allowed`
// bytes past its end, so one more means the archive was cut short, or, where
// its end is known for certain, that the stream is damaged.
class ArchiveInput {
  ByteReader& in;
  int allowed;
  long left;  // bytes of the stream not read yet
  bool endKnown;
  int pastEnd = 0;

  int pastTheEnd() {
    ++pastEnd;
    return -1;
  }

 public:
  // streamBytes < 0: the stream runs to the end of the file.
  ArchiveInput(ByteReader& archive, int allowedPastEnd, long streamBytes)
      : in(archive), allowed(allowedPastEnd), left(streamBytes < 0 ? -1 : streamBytes), endKnown(streamBytes >= 0) {}

  int get() {
    const int c = getLenient();
    if (c < 0 && pastEnd > allowed)
      throw endKnown ? Error(ErrorKind::damaged, "archive damaged: the coded stream runs past its end")
                     : Error(ErrorKind::truncated, "archive is truncated");
    return c;
  }
  // A read that may find the end without it counting as a cut yet.
  int getLenient() {
    if (left == 0) return pastTheEnd();
    const int c = in.get();
    if (c < 0) return pastTheEnd();
    if (left > 0) --left;
    return c;
  }
  int readsPastEnd() const { return pastEnd; }
  // True when no byte of the stream is left unread.
  bool atEnd() {
    if (left >= 0) return left == 0;
    if (in.get() < 0) return true;
    in.unget();
    return false;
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
    // The bit is a constant on each side of the branch (the empty asm keeps
    // the compiler from making it a comparison again), so the models' next
    // bit can start on the processor's guess of the branch while this one is
    // still being mixed, refined and split; made from the comparison, the
    // bit would wait for all of that.
    int bit;
    if (x <= xmid) {
      x2 = xmid;
      bit = 1;
      __asm__("" : "+r"(bit));
    } else {
      x1 = xmid + 1;
      bit = 0;
      __asm__("" : "+r"(bit));
    }
    while (((x1 ^ x2) & 0xff000000) == 0) {
      x1 <<= 8;
      x2 = (x2 << 8) | 255;
      x = (x << 8) + U32(in.get() & 255);
    }
    return bit;
  }

  // After the last bit of a complete stream, the bytes read so far end with
  // the one that settled the encoder's last interval: the top byte of x1,
  // which is never 255 (x1 and x2 differ in their top bytes), so a stream
  // whose last byte is missing and read as 255 does not pass.
  bool settled() const { return (x >> 24) == (x1 >> 24) && (x1 >> 24) != 255; }
};

}  // namespace vemrik
