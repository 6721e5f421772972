// SPDX-License-Identifier: GPL-3.0-or-later
// Header recognition and per-byte contexts of the 8-bit image model.
#include "models/pgm.h"

#include <cstdio>

#include "models/imagebytes.h"

namespace vemrik {
namespace {

bool white(int c) { return c == 0x20 || c == 0x09 || c == 0x0a || c == 0x0d; }
bool lineEnd(int c) { return c == 0x0a || c == 0x0d; }

// The number at the start of a token: an optional sign and the digits that
// follow it; digits beyond 32 bits wrap around.
int tokenValue(const Stream& s, int from, int to) {
  int k = from;
  const bool negative = s.at(U32(k)) == '-';
  if (negative || s.at(U32(k)) == '+') ++k;
  U32 v = 0;
  for (; k < to && s.at(U32(k)) >= '0' && s.at(U32(k)) <= '9'; ++k) v = v * 10 + U32(s.at(U32(k)) - '0');
  return int(negative ? 0u - v : v);
}

}  // namespace

PgmModel::PgmModel(const Resources& r)
    : events(r.events),
      scm{{r.mem, 65536}, {r.mem, 65536}, {r.mem, 65536}, {r.mem, 65536},
          {r.mem, 65536}, {r.mem, 131072}, {r.mem, 65536}},
      cm(r.mem, r.rnd, r.sizes().image, 32, r.kernel) {}

bool PgmModel::readHeaders(const Stream& s) {
  if (s.buf(3) == 'P' && s.buf(2) == '5' && white(s.buf(1))) {
    pgmPtr = 0;
    pgm = scan = s.pos;
    inComment = false;
    w = 0;
    return false;
  }

  if (scanHeader(s)) {
    if (pgmHdr[2] == 255 && pgmHdr[0] > 0 && pgmHdr[1] > 0) {
      w = pgmHdr[0];
      h = pgmHdr[1];
      eoi = int(U32(s.pos) + U32(w) * U32(h));
      char text[40];
      std::snprintf(text, sizeof text, "PGM %dx%d", w, h);
      events.note(text);
    }
  }

  const U32 p = U32(s.pos);
  if (s.at(p - 54) == 'B' && s.at(p - 53) == 'M' && le32(s, p - 44) == 1078 && le32(s, p - 40) == 40 &&
      le32(s, p - 24) == 0) {
    w1 = int(le32(s, p - 36));
    h = int(le32(s, p - 32));
    ibmp = 1;
  }
  // A bitmap starts only where its pixels would be in a file at the very
  // start of the stream.
  if (ibmp && s.pos == 1078) {
    ibmp = 0;
    w = w1;
    eoi = int(U32(w1) * U32(h) + 1078);
    char text[40];
    std::snprintf(text, sizeof text, "BMP(8-bit) %dx%d", w1, h);
    events.note(text);
  }
  return true;
}

// Reads header numbers from the coded bytes: items start no later than
// pos - 2, and the byte at pos - 1 can only end a token. A comment runs from
// '#' to a line end; a token from a byte that is neither white space nor '#'
// to the next white space, and yields a number only if it has at most 32
// bytes (a longer one is dropped with its 33rd byte).
bool PgmModel::scanHeader(const Stream& s) {
  if (pgm == 0 || pgmPtr >= 3 || pgm >= s.pos - 1) return false;
  const int end = s.pos - 1;
  int i = scan;
  if (inComment) {
    while (i < s.pos && !lineEnd(s.at(U32(i)))) ++i;
    if (i == s.pos) {
      scan = i;
      return false;
    }
    inComment = false;
    ++i;
  }
  while (i < end && pgmPtr < 3) {
    const int c = s.at(U32(i));
    if (white(c)) {
      ++i;
    } else if (c == '#') {
      int j = i + 1;
      while (j < s.pos && !lineEnd(s.at(U32(j)))) ++j;
      if (j == s.pos) {
        inComment = true;
        i = j;
        break;
      }
      i = j + 1;
    } else {
      int j = i + 1;
      while (j < s.pos && j - i < 32 && !white(s.at(U32(j)))) ++j;
      if (j == s.pos) break;  // its end is not coded yet
      if (white(s.at(U32(j)))) {
        pgmHdr[pgmPtr++] = tokenValue(s, i, j);
        pgm = j;
        i = j + 1;
      } else {
        i += 33;
      }
    }
  }
  scan = i;
  return pgmPtr == 3;
}

void PgmModel::setContexts(const Stream& s) {
  const U32 uw = U32(w);
  const int b1 = s.buf(1), b2 = s.buf(2), b3 = s.buf(3);
  const int up = back(s, uw), upLeft = back(s, uw + 1), upRight = back(s, uw - 1);
  const int up2 = back(s, 2 * uw), up2Right = back(s, 2 * uw - 1);
  const int up2Left2 = back(s, 2 * uw + 2), up2Right2 = back(s, 2 * uw - 2);
  const int upLeft2 = back(s, uw + 2);
  const int sum = b1 + upRight + up + upLeft;
  const int var = ilog(U16(((b1 * b1 + upRight * upRight + up * up + upLeft * upLeft) - (sum * sum >> 2)) >> 2));

  cm.set(hash(1, U32(b1 >> 2), U32(up >> 2)));
  cm.set(hash(2, U32(b1 >> 2), U32(b2 >> 2)));
  cm.set(hash(3, U32(up >> 2), U32(up2 >> 2)));
  cm.set(hash(4, U32(b1 >> 2), U32(upRight >> 2)));
  cm.set(hash(5, U32(up >> 2), U32(upLeft >> 2)));
  cm.set(hash(6, U32(upLeft >> 2), U32(upLeft2 >> 2)));
  cm.set(hash(7, U32(upLeft >> 2), U32(up2Left2 >> 2)));
  cm.set(hash(8, U32(upRight >> 2), U32(up2Right2 >> 2)));
  cm.set(hash(9, U32((b1 + up) >> 1)));
  cm.set(hash(10, U32((b1 + b2) >> 1)));
  cm.set(hash(11, U32((up + up2) >> 1)));
  cm.set(hash(12, U32((b1 + upRight) >> 1)));
  cm.set(hash(13, U32((up + upLeft) >> 1)));
  cm.set(hash(14, U32((upLeft + upLeft2) >> 1)));
  cm.set(hash(15, U32((upLeft + up2Left2) >> 1)));
  cm.set(hash(16, U32((upRight + up2Right2) >> 1)));
  cm.set(hash(17, U32(up >> 2), U32(b1 >> 2), U32(upRight >> 2)));
  cm.set(hash(18, U32(upRight >> 2), U32(up >> 2), U32(upLeft >> 2)));
  cm.set(hash(19, U32(b1 >> 2), U32(upRight >> 2), U32(up2Right >> 2)));
  cm.set(hash(20, U32((b3 + up) >> 1), U32(b1 >> 2), U32(b2 >> 2)));
  cm.set(hash(21, U32((b1 + b2) >> 1), U32((up + up2) >> 1), U32(upRight >> 2)));
  cm.set(hash(22, U32((b1 + b2) >> 2), U32((upRight + up) >> 2)));
  cm.set(hash(23, U32((b1 + b2) >> 1), U32((up + up2) >> 1)));
  cm.set(hash(24, U32((b1 + b2) >> 1), U32((upRight + up2Right2) >> 1)));
  cm.set(hash(25, U32((b1 + b2) >> 1), U32((upLeft + up2Left2) >> 1)));
  cm.set(hash(26, U32((up + up2) >> 1), U32((upRight + up2Left2) >> 1)));
  cm.set(hash(27, U32((upRight + up) >> 1), U32((up + upLeft) >> 1)));
  cm.set(hash(28, U32((b1 + upRight) >> 1), U32((up + up2) >> 1)));
  cm.set(hash(29, U32((b1 + upRight) >> 2), U32((up + upLeft) >> 2)));
  cm.set(hash(30, U32((up + ((b1 - upRight) >> 1)) >> 2)));
  cm.set(hash(31, U32((b1 + ((upRight - up) >> 1)) >> 2)));
  cm.set(hash(32, U32((upRight + up - b1) >> 2)));

  scm[0].set(U32((b1 + up) >> 1));
  scm[1].set(U32((b1 + up - upLeft) >> 1));
  scm[2].set(U32((b1 * 2 - b2) >> 1));
  scm[3].set(U32((up * 2 - up2) >> 1));
  scm[4].set(U32((b1 + up - upRight) >> 1));
  scm[5].set(U32((sum >> 3) | ((var * 2) & 0x180)));
  // scm[6] keeps row 0: its slot follows the partial byte alone.
}

}  // namespace vemrik
