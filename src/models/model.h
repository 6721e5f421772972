// The per-bit orchestration of the models: follows the segment framing of the
// coded stream, runs the models into the main mixer in their fixed order,
// owns the general order-n model, and picks the mixer's weight sets.
#pragma once

#include "core/primitives.h"
#include "transform/filetype.h"

// Type and remaining length of the segment being coded, read from the frames
// (a type byte, four length bytes most significant first, the payload) as
// the bytes go by.
class SegmentTracker {
 public:
  int filetype = 0;  // DEFAULT, JPEG or EXE
  // 0 before a type byte, -1..-4 during the length bytes, else the payload
  // bytes still to come.
  int size = 0;

  // Takes the byte just completed; last4 holds the last four bytes, the most
  // recent in the low byte.
  void byteDone(U32 last4) {
    --size;
    if (size == -1) filetype = int(last4 & 255);
    // An executable payload starts with its own 8-byte header.
    if (size == -5) size = int(last4) + (filetype == EXE ? 8 : 0);
  }
};

// Weight-set groups of the general branch, in selection order, and the
// context of each for the coming bit: cc and bp are the partial byte and the
// bit position, last4 the last four bytes, n the number of order-n contexts
// seen before in this bit position, lm the log of the match length.
constexpr int generalSetRanges[7] = {264, 256, 256, 256, 256, 256, 1536};
void generalSetContexts(int cx[7], int cc, int bp, U32 last4, int n, int lm, int filetype);

// Probability (0..4095) that the next bit is 1; called once per coded bit
// after the stream state has taken the bit just coded.
int contextModel2();
