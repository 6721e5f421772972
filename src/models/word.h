// SPDX-License-Identifier: GPL-3.0-or-later
// The word model: contexts for text from the current and preceding words,
// all letters seen so far, bytes at even and odd distances, and the column
// with the byte at the same column of the line above.
#pragma once

#include "core/primitives.h"
#include "core/stream.h"
#include "models/mapmodel.h"

namespace vemrik {

// The word model's per-byte state. Hashes are 32-bit and wrap on overflow.
class WordContexts {
  U32 words[6] = {};  // words[0]: the current word (0 outside one); then the five before it
  U32 text = 0;       // every letter seen so far
  int nl = -2;        // position of the last newline byte
  int nl1 = -3;       // position of the newline before it
  U32 column = 0;
  U32 byteAbove = 0;

 public:
  // At a byte boundary: takes buf(1) into the word and line state and gives
  // the map (anything with set(U32)) its 19 contexts in their fixed order.
  template <class Map>
  void update(const Stream& s, Map& cm);

  U32 word(int i) const { return words[i]; }
  U32 letters() const { return text; }
  // The column of the byte about to be coded (1 right after a newline,
  // at most 255) and the byte at that column of the previous line.
  U32 col() const { return column; }
  U32 above() const { return byteAbove; }
};

template <class Map>
void WordContexts::update(const Stream& s, Map& cm) {
  const U32 c1 = U32(s.buf(1));
  const int pos = s.pos;
  // Upper case folds to lower case; every byte of 128 or more is a letter,
  // so words in 8-bit encodings are words too.
  const U32 c = c1 >= 'A' && c1 <= 'Z' ? c1 + 32 : c1;
  if ((c >= 'a' && c <= 'z') || c >= 128) {
    text = text * 15952 + c;
    words[0] = words[0] * 8416 + c;
  } else if (words[0]) {
    // Only the first non-letter after a word moves the words back.
    words[5] = words[4] * 23;
    words[4] = words[3] * 19;
    words[3] = words[2] * 17;
    words[2] = words[1] * 13;
    words[1] = words[0] * 11;
    words[0] = 0;
  }
  if (c == 10) {
    nl1 = nl;
    nl = pos - 1;
  }
  column = U32(pos - nl < 256 ? pos - nl : 255);
  byteAbove = s.at(U32(nl1) + column);

  const U32 w0 = words[0], w1 = words[1], w2 = words[2], w3 = words[3];
  const U32 h = w0 * 271 + c1;
  cm.set(h);
  cm.set(w0);
  cm.set(h + w1);
  cm.set(w0 + w1 * 31);
  cm.set(h + w1 + w2 * 29);
  cm.set(text & 0xffffff);
  cm.set(text & 0xfffff);
  cm.set(h + w2);
  cm.set(h + w3);
  cm.set(h + words[4]);
  cm.set(h + words[5]);
  cm.set(c1 | U32(s.buf(3)) << 8 | U32(s.buf(5)) << 16);
  cm.set(U32(s.buf(2)) | U32(s.buf(4)) << 8 | U32(s.buf(6)) << 16);
  cm.set(h + w1 + w3);
  cm.set(h + w2 + w3);
  cm.set(column << 16 | c1 << 8 | byteAbove);
  cm.set(c1 << 8 | byteAbove);
  cm.set(column << 8 | c1);
  cm.set(column);
}

// 19 contexts in a map with room for 20: 114 inputs.
using WordModel = MapModel<WordContexts, 20, &LevelSizes::word>;

}  // namespace vemrik
