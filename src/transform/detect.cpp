// SPDX-License-Identifier: GPL-3.0-or-later
// File-type detection: one forward pass over the block that watches for the
// markers of a baseline JPEG and for the call/jump statistics of x86 code, and
// stops at the first change of type.
#include "transform/detect.h"

namespace vemrik {

int detect(MemoryAccount& mem, ByteReader& in, int n, Filetype type) {
  const int64_t start = in.offset();
  U32 buf0 = 0, buf1 = 0;  // bytes i-3..i and i-7..i-4, newest in the low byte
  int soi = 0, sof = 0, sos = 0;
  // Per low byte of a call target (operand + position) and of the bare
  // operand: the last position where it occurred. Real code calls the same
  // targets from many places, so targets repeat more often than operands.
  Array<int> absolute(mem, 256), relative(mem, 256);
  int hits = 0, firstHit = 0, lastHit = 0;

  for (int i = 0; i < n; ++i) {
    const int c = in.get();
    if (c < 0) return -1;
    buf1 = buf1 << 8 | buf0 >> 24;
    buf0 = buf0 << 8 | U32(c);

    // JPEG: start of image FF D8 FF Ex, a baseline 8-bit frame FF C0 .. .. 08
    // and a start of scan FF DA close enough behind them.
    if (i > 2 && (buf0 & 0xFFFFFFF0) == 0xFFD8FFE0) soi = i;
    if (soi && i - soi <= 65535 && (buf1 & 0xFF) == 0xFF && (buf0 & 0xFF0000FF) == 0xC0000008) sof = i;
    if (soi && sof && sof > soi && i - soi <= 65535 && i - sof <= 4095 && (buf0 & 0xFFFF) == 0xFFDA) {
      sos = i;
      if (type != Filetype::JPEG) {
        in.seek(start + soi - 3);
        return int(Filetype::JPEG);
      }
    }
    // Any marker after the scan but stuffing (FF 00) and restarts (FF D0..D7)
    // ends the image; both of its bytes belong to it.
    if (type == Filetype::JPEG && sos && i > sos && (buf0 & 0xFF00) == 0xFF00 && (buf0 & 0xFF) != 0 && (buf0 & 0xF8) != 0xD0)
      return int(Filetype::DEFAULT);

    // x86: E8/E9 followed by a 32-bit operand within +-16 MiB. A hit is an
    // operand whose target was seen recently while the operand itself was not.
    if ((buf1 & 0xFE) == 0xE8 && ((buf0 & 0xFF) == 0 || (buf0 & 0xFF) == 0xFF)) {
      const int r = int(buf0 >> 24);
      const int a = (r + i) & 0xFF;
      if (i - absolute[a] < i - relative[r] && i - absolute[a] <= 4095 && absolute[a] > 5) {
        ++hits;
        lastHit = i;
        if (firstHit == 0 || absolute[a] < firstHit) firstHit = absolute[a];
      } else {
        hits = 0;
      }
      if (type != Filetype::EXE && hits > 3 && firstHit > 5) {
        in.seek(start + firstHit - 5);
        return int(Filetype::EXE);
      }
      absolute[a] = i;
      relative[r] = i;
    }
    if (type == Filetype::EXE && i - lastHit > 4096) {
      in.seek(start + lastHit);
      return int(Filetype::DEFAULT);
    }
  }
  return int(type);
}

}  // namespace vemrik
