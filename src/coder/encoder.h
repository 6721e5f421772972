// The arithmetic coder: a carry-less binary coder on a 32-bit interval that
// codes every bit with the predictor's 12-bit probability. At level 0 it only
// copies bytes. During compression it can read back a segment stream from a
// file instead of decoding, which lets the caller verify a block's segments.
//
// Fast because the per-bit step is inline in the byte loops, the split uses two
// 32x12-bit products, and bytes move through unlocked single-character stdio.
#pragma once

#include <cstdio>

#include "coder/predictor.h"
#include "core/primitives.h"

enum Mode { COMPRESS = 0, DECOMPRESS = 1 };

class Encoder {
  Predictor predictor;
  const Mode mode;
  FILE* archive;
  U32 x1 = 0, x2 = 0xffffffff;
  U32 x = 0;
  FILE* verifyInput = nullptr;
  // Reads that found the end of the archive; a complete archive at levels 1-9
  // makes exactly 3, so a 4th means it was cut short.
  int pastEnd = 0;

  int readArchive() {
    const int c = getc_unlocked(archive);
    if (c == EOF && ++pastEnd > (level > 0 ? 3 : 0)) quit("archive is truncated");
    return c;
  }

  int code(int bit = 0) {
    const int pr = predictor.p();
    const U32 p = U32(pr < 2048 ? pr + 1 : pr);
    const U32 r = x2 - x1;
    const U32 xmid = x1 + (r >> 12) * p + (((r & 0xfff) * p) >> 12);
    if (mode == DECOMPRESS) bit = x <= xmid;
    y = bit;
    if (bit)
      x2 = xmid;
    else
      x1 = xmid + 1;
    predictor.update();
    while (((x1 ^ x2) & 0xff000000) == 0) {
      if (mode == COMPRESS) putc_unlocked(int(x2 >> 24), archive);
      x1 <<= 8;
      x2 = (x2 << 8) | 255;
      if (mode == DECOMPRESS) x = (x << 8) + U32(readArchive() & 255);
    }
    return bit;
  }

 public:
  Encoder(Mode m, FILE* f);
  Mode getMode() const { return mode; }
  FILE* archiveFile() const { return archive; }
  // The alternate input of decompress() during compression (not owned).
  void setVerifyInput(FILE* f) { verifyInput = f; }

  void compress(int c) {
    if (level == 0) {
      putc_unlocked(c & 255, archive);
      return;
    }
    for (int i = 7; i >= 0; --i) code((c >> i) & 1);
  }

  int decompress() {
    if (mode == COMPRESS) return getc_unlocked(verifyInput);
    if (level == 0) return readArchive();
    int c = 0;
    for (int i = 0; i < 8; ++i) c += c + code();
    return c;
  }

  void flush() {
    if (mode == COMPRESS && level > 0) putc_unlocked(int(x1 >> 24), archive);
  }
};
