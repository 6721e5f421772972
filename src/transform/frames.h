// SPDX-License-Identifier: GPL-3.0-or-later
// Segment framing, in one place: a block is written as typed segments, each a
// type byte, a 4-byte big-endian length and its payload (an executable
// payload starts with its own 8-byte header). The writer cuts a block into
// segments, the reader undoes the framing one plain byte at a time, and the
// tracker follows the frames in the coded bytes for the models.
#pragma once

#include <cstdio>

#include "core/primitives.h"
#include "transform/exe.h"
#include "transform/filetype.h"

namespace vemrik {

constexpr int frameHeaderBytes = 5;

// The frame header of a segment of type t and length len.
inline void frameHeader(U8 out[frameHeaderBytes], Filetype t, int len) {
  out[0] = U8(int(t));
  for (int k = 0; k < 4; ++k) out[1 + k] = U8(len >> (24 - 8 * k) & 255);
}

// Writes the segment stream of the next n bytes of in to out. Returns false if
// in ended before n bytes (the file shrank since it was measured).
bool writeSegments(MemoryAccount& mem, std::FILE* in, std::FILE* out, int n);

// Undoes the framing. Bytes come from a source with int get() (-1 past its
// end). A strict reader (extraction) throws on frames that no archive holds;
// the proof of a block reads its own temporary file without such checks.
class SegmentReader {
  bool strict;
  int type = 0;
  int len = 0;    // payload bytes of the current segment still to come
  int frame = 0;  // length of the current frame
  ExeReader exe;

 public:
  explicit SegmentReader(bool strictFrames) : strict(strictFrames) {}

  // The next plain byte, -1 where the source ended. left is the number of
  // plain bytes the caller still expects, this one included.
  template <class Source>
  int next(Source& in, int left) {
    while (len == 0) {
      type = in.get();
      U32 n = 0;
      for (int i = 0; i < 4; ++i) n = n << 8 | U32(in.get());
      len = int(n);
      if (len < 0) len = 1;
      frame = len;
      // Archives never hold such frames; meeting one while extracting means
      // the stream is garbage, and skipping empty frames could go on for ever.
      if (strict && (len == 0 || len > left))
        throw Error(ErrorKind::damaged, len == 0 ? "archive damaged: empty segment" : "archive damaged: segment longer than the file");
    }
    --len;
    if (type == int(Filetype::EXE)) return exe.next(in, frame, strict);
    return in.get();
  }
};

// Type and remaining length of the segment being coded, read from the frames
// as the coded bytes go by.
class SegmentTracker {
 public:
  int filetype = 0;  // the type byte of the current segment
  // 0 before a type byte, -1..-4 during the length bytes, else the payload
  // bytes still to come.
  int size = 0;

  // Takes the byte just completed; last4 holds the last four bytes, the most
  // recent in the low byte. The count wraps as a 32-bit two's-complement
  // value would: the length bytes of a damaged stream may say anything.
  void byteDone(U32 last4) {
    size = int(U32(size) - 1);
    if (size == -1) filetype = int(last4 & 255);
    if (size == -5) size = int(last4 + (filetype == int(Filetype::EXE) ? U32(exePayloadHeaderBytes) : 0));
  }
  bool inExe() const { return filetype == int(Filetype::EXE); }
};

}  // namespace vemrik
