// SPDX-License-Identifier: GPL-3.0-or-later
// The x86 address transform of executable segments: relative call and jump
// operands become absolute file offsets, and back.
#pragma once

#include "core/primitives.h"

namespace vemrik {

// The payload header of an executable segment: its size and its offset in its
// file, 4 bytes each, most significant first.
constexpr int exePayloadHeaderBytes = 8;
// The transform works on pieces of this many bytes; no operand is rewritten
// across the end of one.
constexpr int exePieceBytes = 65536;

// Rewrites in place one piece of size bytes (at most exePieceBytes) that lies
// offset bytes into an executable segment starting at file offset begin.
void encode_exe(U8* piece, int size, int offset, int begin);

namespace exe {
inline bool isCall(U8 opcode) { return (opcode & 0xFE) == 0xE8; }
inline bool isNear(U8 top) { return top == 0x00 || top == 0xFF; }
// Operands are 25-bit signed values; the top byte repeats their sign.
inline U32 signExtend25(U32 a) { return U32(int32_t(a << 7) >> 7); }
}  // namespace exe

// Undoes the transform with a 5-byte window; the state runs from one
// executable segment to the next.
class ExeReader {
  int offset = 0, q = 0, size = 0, begin = 0;
  U8 c[5] = {};  // c[0] newest; c[q-1] is the next byte to return

  template <class Source>
  static U32 getU32(Source& in) {
    U32 x = 0;
    // An end of input reads as -1, which fills its byte with ones.
    for (int i = 0; i < 4; ++i) x = x << 8 | U32(in.get());
    return x;
  }

 public:
  // The next plain byte of the current executable segment. frameLen is the
  // length of the frame being read: when strict, a payload header whose size
  // differs from it means the archive is damaged. A negative size, which only
  // a damaged stream holds, gives the last byte again and ends the segment.
  template <class Source>
  int next(Source& in, int frameLen, bool strict) {
    while (offset == size && q == 0) {
      offset = 0;
      size = int(getU32(in));
      begin = int(getU32(in));
      if (strict && size != frameLen) {
        // Forget the bad header, so the reader is not left inside a segment.
        size = 0;
        throw Error(ErrorKind::damaged, "archive damaged: executable segment header does not match its frame");
      }
      if (size < 0) {
        size = 0;
        return c[0];
      }
    }
    while (offset < size && q < 5) {
      c[4] = c[3];
      c[3] = c[2];
      c[2] = c[1];
      c[1] = c[0];
      c[0] = U8(in.get());
      ++q;
      ++offset;
    }
    // The window ends at offset - 1; it must not straddle two pieces.
    if (q == 5 && exe::isCall(c[4]) && exe::isNear(c[0]) && (((offset - 1) ^ (offset - 5)) & 0xFFFF0000) == 0) {
      const U32 a = U32(c[3]) | U32(c[2]) << 8 | U32(c[1]) << 16 | U32(c[0]) << 24;
      const U32 target = exe::signExtend25(a - U32(offset) - U32(begin));
      c[3] = U8(target);
      c[2] = U8(target >> 8);
      c[1] = U8(target >> 16);
      c[0] = U8(target >> 24);
    }
    return c[--q];
  }
};

}  // namespace vemrik
