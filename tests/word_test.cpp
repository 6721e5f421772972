// SPDX-License-Identifier: GPL-3.0-or-later
// The word model's words, letters, column and line above, driven byte by
// byte over a small history, and the inputs it adds per bit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "contexts_harness.h"
#include "models/word.h"

namespace {

using namespace vemrik;
using harness::Contexts;
using harness::History;

// The stream state and the model after the bytes of s; returns the
// contexts of the last byte.
std::vector<U32> feed(History& h, WordContexts& cx, const std::string& s) {
  Contexts sink;
  for (unsigned char c : s) {
    sink.v.clear();
    h.push(c);
    cx.update(h.s, sink);
  }
  return sink.v;
}

const U32 ab = 'a' * 8416 + 'b';

TEST(WordModel, CaseFoldsAndHighBytesAreLetters) {
  History h1, h2;
  WordContexts lower, upper;
  const std::vector<U32> a = feed(h1, lower, "word");
  const std::vector<U32> b = feed(h2, upper, "WorD");
  EXPECT_EQ(lower.word(0), upper.word(0));
  EXPECT_EQ(lower.letters(), upper.letters());
  EXPECT_EQ(a[1], b[1]);
  EXPECT_NE(a[0], b[0]) << "the hash with the last byte keeps its case";

  History h3;
  WordContexts high;
  feed(h3, high, "\xe9\x80\xff");
  EXPECT_EQ(high.word(0), (0xe9u * 8416 + 0x80) * 8416 + 0xff);
}

TEST(WordModel, NonLettersEndWords) {
  // The neighbours of the letter ranges, digits, controls and 127.
  const int ends[] = {'@', '[', '`', '{', '0', '9', ' ', '\n', 0, 0x7f};
  for (int c : ends) {
    History h;
    WordContexts cx;
    feed(h, cx, std::string("ab") + char(c));
    EXPECT_EQ(cx.word(0), 0u) << "byte " << c;
    EXPECT_EQ(cx.word(1), ab * 11) << "byte " << c;
  }
}

TEST(WordModel, WordsShiftOnTheFirstNonLetterOnly) {
  History h;
  WordContexts cx;
  feed(h, cx, "ab  ");
  EXPECT_EQ(cx.word(1), ab * 11);
  EXPECT_EQ(cx.word(2), 0u);
  const U32 cd = 'c' * 8416 + 'd';
  feed(h, cx, "cd,.");
  EXPECT_EQ(cx.word(1), cd * 11);
  EXPECT_EQ(cx.word(2), ab * 11 * 13);
  feed(h, cx, "e f g h");
  EXPECT_EQ(cx.word(0), U32('h'));
  EXPECT_EQ(cx.word(5), ab * 11 * 13 * 17 * 19 * 23);
  // Non-letters leave the hash of all letters alone.
  U32 letters = 0;
  for (char c : std::string("abcdefgh")) letters = letters * 15952 + U32(c);
  EXPECT_EQ(cx.letters(), letters);
}

TEST(WordModel, ColumnAndByteAbove) {
  History h;
  WordContexts cx;
  feed(h, cx, "a");
  // No newline yet: the column counts from pos -2 and above is buf(1).
  EXPECT_EQ(cx.col(), 19u);
  EXPECT_EQ(cx.above(), U32('a'));
  feed(h, cx, "xyz\n\n");
  // Right after an empty line: column 1, and above is the newline ending it.
  EXPECT_EQ(cx.col(), 1u);
  EXPECT_EQ(cx.above(), U32('\n'));

  // Lines longer than 255 bytes: the column stays at 255, and above keeps
  // reading the byte at offset 254 of the previous line. Each case codes
  // its line after the same bytes as above.
  std::string line;
  for (int i = 0; i < 300; ++i) line += char('A' + i % 26);
  const std::string before = "axyz\n\n" + line + "\n";
  const struct {
    int length;
    U32 col, above;
  } cases[] = {{1, 2, U32(line[1])}, {254, 255, U32(line[254])}, {255, 255, U32(line[254])},
               {299, 255, U32(line[254])}};
  for (const auto& t : cases) {
    History hl;
    WordContexts cl;
    feed(hl, cl, before + std::string(size_t(t.length), 'q'));
    EXPECT_EQ(cl.col(), t.col) << "after " << t.length << " bytes";
    EXPECT_EQ(cl.above(), t.above) << "after " << t.length << " bytes";
  }
}

TEST(WordModel, NineteenContextsInOrder) {
  History h;
  WordContexts cx;
  const std::vector<U32> v = feed(h, cx, "Ab\ncd Ef\nGhij");
  EXPECT_EQ(v, (std::vector<U32>{0x78d872c0, 0x0e9d9c4a, 0x79672342, 0x1fe4fc08, 0x475fd90e, 0x62673a,
                                 0x2673a, 0x7ff2adfc, 0xef25f07e, 0x78d872c0, 0x78d872c0, 0xa686a,
                                 0x664769, 0xefb4a100, 0xf6402bba, 0x56a66, 0x6a66, 0x56a, 0x5}));
}

TEST(WordModel, InputsPerBit) {
  WordContexts cx;
  harness::expectInputsPerBit(20, [&](const Stream& s, ContextMap& cm) { cx.update(s, cm); },
                              {'T', 'h', 'e', ' ', 'e', 'n', 'd', '.', '\n', 0xe9}, 114);
}

}  // namespace
