// SPDX-License-Identifier: GPL-3.0-or-later
// Segment framing, in one place: a block is written as typed segments, each a
// type byte, a 4-byte big-endian length and its payload (an executable
// payload starts with its own 8-byte header). The writer cuts a block into
// segments, the reader undoes the framing one plain byte at a time, and the
// tracker follows the frames in the coded bytes for the models.
#pragma once

#include <optional>
#include <vector>

#include "core/bytes.h"
#include "core/primitives.h"
#include "transform/exe.h"
#include "transform/filetype.h"

namespace vemrik {

constexpr int frameHeaderBytes = 5;

// 4 bytes of x, most significant first, as frames and payload headers hold them.
inline void putBigEndian32(U8* out, U32 x) {
  for (int k = 0; k < 4; ++k) out[k] = U8(x >> (24 - 8 * k));
}

// The frame header of a segment of type t and length len.
inline void frameHeader(U8 out[frameHeaderBytes], Filetype t, int len) {
  out[0] = U8(int(t));
  putBigEndian32(out + 1, U32(len));
}

// What the transform says when its input ends before the bytes it was told
// of: the file shrank since it was measured.
[[noreturn]] void inputEnded();

// Where detection cut a block: for its first segments the length and the type
// of the one after. A writer replays what its cuts know and detects, and adds,
// the rest, so the stream made again for the coding need not detect again.
// Only the first `most` are kept, which bounds them for any input.
class SegmentCuts {
 public:
  struct Cut {
    int length;
    int following;
  };
  static constexpr size_t most = 4096;

  // The next writer replays from the first cut.
  void rewind() { replayed = 0; }
  // The cut the next segment has, where it is known.
  const Cut* replay() { return replayed < cuts.size() ? &cuts[replayed++] : nullptr; }
  void learn(const Cut& c) {
    if (replayed == cuts.size() && cuts.size() < most) {
      cuts.push_back(c);
      ++replayed;
    }
  }

 private:
  std::vector<Cut> cuts;
  size_t replayed = 0;
};

// Makes the segment stream of n bytes of in, from its current offset on, one
// byte at a time: detection (or the cuts it made before) finds where each
// segment ends, then its frame and its payload follow, an executable payload
// rewritten piece by piece. Nothing but the piece being rewritten is held, so
// the stream can be made once for the proof and again for the coding. Throws
// Error (io) through inputEnded() where in ends early.
class SegmentWriter {
  MemoryAccount& mem;
  ByteReader& in;
  SegmentCuts& cuts;
  int left;  // bytes not yet in a segment
  Filetype next = Filetype::DEFAULT;  // type of the segment detection starts next
  Filetype type = Filetype::DEFAULT;  // type of the segment being written
  U8 head[frameHeaderBytes + exePayloadHeaderBytes];
  int headAt = 0, headLength = 0;
  int payload = 0;  // payload bytes of the segment still to come
  // An executable segment: its length and offset in the file, the offset of
  // the next piece, and the piece being written. The piece is counted in the
  // account only while its segment is written, as detection's tables are only
  // while it runs.
  int exeLength = 0, exeBegin = 0, exeOffset = 0;
  std::optional<Array<U8>> piece;
  int pieceAt = 0, pieceLength = 0;

  void startSegment();
  void nextPiece();

 public:
  SegmentWriter(MemoryAccount& account, ByteReader& input, SegmentCuts& known, int n)
      : mem(account), in(input), cuts(known), left(n) {}
  // The next byte of the stream, -1 after its last.
  int get() {
    for (;;) {
      if (headAt < headLength) return head[headAt++];
      if (payload > 0) {
        --payload;
        if (type != Filetype::EXE) {
          const int c = in.get();
          if (c < 0) inputEnded();
          return c;
        }
        if (pieceAt == pieceLength) nextPiece();
        return (*piece)[pieceAt++];
      }
      if (left == 0) return -1;
      startSegment();
    }
  }
};

// Undoes the framing. Bytes come from a source with int get() (-1 past its
// end). A strict reader (extraction) throws on frames that no archive holds;
// the proof of a block reads the stream just made without such checks.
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
