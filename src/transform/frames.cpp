// SPDX-License-Identifier: GPL-3.0-or-later
// The segment writer: asks detection where each segment of a block ends and
// writes its frame and payload.
#include "transform/frames.h"

#include <algorithm>

#include "transform/detect.h"

namespace vemrik {

void inputEnded() { throw Error(ErrorKind::io, "the file became shorter while it was being compressed"); }

void SegmentWriter::startSegment() {
  // An executable segment's piece is gone before detection counts its tables.
  piece.reset();
  const int64_t start = in.offset();
  SegmentCuts::Cut cut;
  if (const SegmentCuts::Cut* known = cuts.replay()) {
    cut = *known;
  } else {
    cut.following = detect(mem, in, left, next);
    if (cut.following < 0) inputEnded();
    cut.length = int(in.offset() - start);
    in.seek(start);
    cuts.learn(cut);
  }
  const int length = cut.length;
  left -= length;
  type = next;
  next = Filetype(cut.following);
  if (length == 0) return;
  frameHeader(head, type, length);
  headAt = 0;
  headLength = frameHeaderBytes;
  payload = length;
  if (type == Filetype::EXE) {
    putBigEndian32(head + frameHeaderBytes, U32(length));
    putBigEndian32(head + frameHeaderBytes + 4, U32(int(start)));
    headLength += exePayloadHeaderBytes;
    exeLength = length;
    exeBegin = int(start);
    exeOffset = 0;
    piece.emplace(mem, exePieceBytes);
    pieceAt = pieceLength = 0;
  }
}

void SegmentWriter::nextPiece() {
  // Stepping by the piece just read keeps the offset within the segment: one
  // close to 2 GiB would take offset + exePieceBytes past the largest int.
  const int size = std::min(exePieceBytes, exeLength - exeOffset);
  if (in.read(piece->data(), size_t(size)) != size_t(size)) inputEnded();
  encode_exe(piece->data(), size, exeOffset, exeBegin);
  exeOffset += size;
  pieceAt = 0;
  pieceLength = size;
}

}  // namespace vemrik
