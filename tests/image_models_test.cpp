// SPDX-License-Identifier: GPL-3.0-or-later
// The 24-bit and 8-bit image models driven bit by bit from the start of a
// stream: which headers they take, where an image starts and ends, the row
// length they report, the inputs they add and the notes they print.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "contexts_harness.h"
#include "image_fixtures.h"
#include "core/contextmap.h"
#include "core/primitives.h"
#include "core/stream.h"
#include "models/bmp.h"
#include "models/pgm.h"
#include "models/resources.h"

namespace {

using namespace vemrik;
using harness::Count;
using namespace fixtures;

struct Notes : Events {
  std::string text;
  void note(const char* t) override { text += t; }
};

// What a model did while one byte of the stream was coded: at the call
// before its first bit (none for the first byte of the stream) and at the
// calls before the other seven, which must all agree.
struct ByteTrace {
  int w0 = -1, n0 = -1;  // result and inputs before bit 7
  int w = -1, n = -1;    // result and inputs before bits 6..0
};

// One model fed from the start of a stream, as the orchestration calls it.
template <class Model>
struct Drive {
  MemoryAccount mem;
  Random rnd;
  Notes notes;
  vemrik::History s{mem, 1 << 16};
  Model model{Resources{mem, rnd, 1, notes, bestMixerKernel()}};
  std::vector<ByteTrace> trace = std::vector<ByteTrace>(1);

  void code(const std::string& data) {
    for (unsigned char c : data)
      for (int i = 7; i >= 0; --i) {
        s.update(c >> i & 1);
        Count count;
        const int w = model.mix(s, count);
        if (s.bpos == 0) trace.emplace_back();
        ByteTrace& t = trace[size_t(s.pos)];
        if (s.bpos == 0) {
          t.w0 = w;
          t.n0 = count.n;
        } else if (s.bpos == 1) {
          t.w = w;
          t.n = count.n;
        } else {
          ASSERT_EQ(w, t.w) << "byte " << s.pos << " bit " << s.bpos;
          ASSERT_EQ(count.n, t.n) << "byte " << s.pos << " bit " << s.bpos;
        }
      }
  }
};

// Where a model was active after the first byte of the stream: the first
// such byte, how many there were (they must be consecutive) and the row
// length it reported.
struct Span {
  int first = -1, bytes = 0, w = 0;
  bool operator==(const Span& o) const { return first == o.first && bytes == o.bytes && w == o.w; }
};

std::ostream& operator<<(std::ostream& o, const Span& s) {
  return o << "{first " << s.first << ", " << s.bytes << " bytes, w " << s.w << "}";
}

template <class Model>
Span activeSpan(const Drive<Model>& d, int inputs) {
  Span span;
  for (size_t k = 1; k + 1 < d.trace.size(); ++k) {
    const ByteTrace& t = d.trace[k];
    if (t.n == 0) continue;
    EXPECT_EQ(t.n, inputs) << "byte " << k;
    EXPECT_EQ(t.n0, inputs) << "byte " << k;
    EXPECT_EQ(t.w0, t.w) << "byte " << k;
    if (span.first < 0) {
      span.first = int(k);
      span.w = t.w;
    }
    EXPECT_EQ(span.first + span.bytes, int(k)) << "the image is coded in one run of bytes";
    EXPECT_EQ(t.w, span.w) << "byte " << k;
    ++span.bytes;
  }
  return span;
}

enum Which { bmp24, gray8 };

struct HeaderCase {
  const char* name;
  std::string data;
  Which model;         // the model that should take it; the other stays idle
  std::string note;
  Span span;
};

std::vector<HeaderCase> headerCases() {
  const std::string pgmPixels = fill(40);
  std::vector<TiffEntry> samplesLast = tiffEntries(16, 16, 3);
  std::swap(samplesLast[6], samplesLast.back());
  std::string bigEndian = "MM" + std::string(1, '\0') + "*" + be32(8) + be16(3);
  for (const TiffEntry& e : {TiffEntry{256, 3, 1, 16}, {257, 3, 1, 16}, {277, 3, 1, 3}})
    bigEndian += be16(e.tag) + be16(e.type) + be32(e.count) + be16(e.value) + be16(0);
  bigEndian.resize(256, '\0');
  bigEndian += fill(1000);
  const std::string pgm4x3 = "P5\n# made by hand\n4 3\n255\n";
  return {
      // Rows of ((5 + 3) & ~3) * 3 = 24 bytes, for 24 * 2 + 1 bytes.
      {"bmp 5x2", bmpHeader(54, 5, 2, 24) + fill(80), bmp24, "BMP 8x2 ", {54, 49, 24}},
      {"bmp after other data", fill(100) + bmpHeader(54, 4, 3, 24) + fill(80), bmp24, "BMP 4x3 ", {154, 37, 12}},
      // Rejected sizes leave the model on, with the rejected row, for one byte.
      {"bmp too wide", bmpHeader(54, 65536, 2, 24) + fill(80), bmp24, "", {54, 1, 196608}},
      {"bmp too high", bmpHeader(54, 4, 65536, 24) + fill(80), bmp24, "", {54, 1, 12}},
      {"bmp top-down", bmpHeader(54, 4, -2, 24) + fill(80), bmp24, "BMP 4x-2 ", {}},
      {"bmp 32 bits per pixel", bmpHeader(54, 4, 2, 32) + fill(80), bmp24, "BMP 4x2 ", {54, 25, 12}},
      // Active from 200 bytes after the signature to signature + 16 * 16 * 3.
      {"tiff rgb", tiff(tiffEntries(16, 16, 3)), bmp24, "TIFF 16x16x3 ", {204, 569, 48}},
      {"tiff grey", tiff(tiffEntries(16, 16, 1)), bmp24, "TIFF 16x16x1 ", {204, 57, 16}},
      {"tiff directory elsewhere", tiff(tiffEntries(16, 16, 3), 16), bmp24, "", {}},
      {"tiff big-endian", bigEndian, bmp24, "", {}},
      {"tiff samples as last entry", tiff(samplesLast), bmp24, "", {}},
      {"pgm with a comment", pgm4x3 + pgmPixels, gray8, "PGM 4x3", {int(pgm4x3.size()), 13, 4}},
      {"pgm with line ends", "P5\n4\n3\n255\n" + pgmPixels, gray8, "PGM 4x3", {11, 13, 4}},
      {"pgm maximum 65535", "P5 4 3 65535 " + pgmPixels, gray8, "", {}},
      // The last token is read once the byte after it is coded, and its
      // number is the digits at its start.
      {"pgm token ends late", "P5 4 3 255x\n" + pgmPixels, gray8, "PGM 4x3", {12, 13, 4}},
      // 33 bytes are too many for a token: its 34th byte is read afresh.
      {"pgm token too long", "P5 " + std::string(32, 'x') + "7 4 3 255\n" + pgmPixels, gray8, "PGM 4x3",
       {45, 13, 4}},
      {"pgm token of 32 bytes", "P5 " + std::string(31, 'x') + "7 4 3 255\n" + pgmPixels, gray8, "", {}},
      {"bmp 8-bit at the start", bmp8Header(6, 3) + fill(40), gray8, "BMP(8-bit) 6x3", {1078, 19, 6}},
      // Its image starts where it would in a bitmap at the stream start,
      // provided the header has been seen by then.
      {"bmp 8-bit shortly after other data", fill(10) + bmp8Header(6, 3) + fill(40), gray8, "BMP(8-bit) 6x3",
       {1078, 19, 6}},
      {"bmp 8-bit after 1078 bytes", fill(1100) + bmp8Header(6, 3) + fill(40), gray8, "", {}},
  };
}

TEST(ImageModels, HeaderRecognition) {
  for (const HeaderCase& c : headerCases()) {
    SCOPED_TRACE(c.name);
    Drive<BmpModel> b;
    Drive<PgmModel> g;
    b.code(c.data);
    g.code(c.data);
    const Span bs = activeSpan(b, 69), gs = activeSpan(g, 199);
    EXPECT_EQ(bs, c.model == bmp24 ? c.span : Span());
    EXPECT_EQ(gs, c.model == gray8 ? c.span : Span());
    EXPECT_EQ(b.notes.text, c.model == bmp24 ? c.note : "");
    EXPECT_EQ(g.notes.text, c.model == gray8 ? c.note : "");
  }
}

// At the start of the stream pos = eoi = 0: during the first byte both
// models count as active with no image, and add their direct-map inputs.
TEST(ImageModels, ActiveWithoutImageDuringTheFirstByte) {
  Drive<BmpModel> b;
  Drive<PgmModel> g;
  b.code("ab");
  g.code("ab");
  EXPECT_EQ(b.trace[0].n, 9);
  EXPECT_EQ(g.trace[0].n, 7);
  EXPECT_EQ(b.trace[0].w, 0);
  EXPECT_EQ(g.trace[0].w, 0);
  EXPECT_EQ(b.trace[1].n, 0);
  EXPECT_EQ(g.trace[1].n, 0);
}

// "P5" and a white-space byte inside an image: no inputs at that boundary,
// then the image goes on to its end with a row length of 0, so the
// orchestration runs the general models beside it.
TEST(PgmModel, HeaderStartInsideAnImage) {
  const std::string header = "P5 8 8 255\n";
  std::string pixels = fill(64);
  pixels.replace(20, 3, "P5 ");
  Drive<PgmModel> g;
  g.code(header + pixels + fill(20));
  const int start = int(header.size()), boundary = start + 23, eoi = start + 64;
  for (int k = start; k < boundary; ++k) {
    ASSERT_EQ(g.trace[k].w, 8) << k;
    ASSERT_EQ(g.trace[k].n, 199) << k;
  }
  EXPECT_EQ(g.trace[boundary].n0, 0);
  EXPECT_EQ(g.trace[boundary].w0, 0);
  EXPECT_EQ(g.trace[boundary].n, 7);  // its context map got no contexts for this byte
  for (int k = boundary + 1; k <= eoi; ++k) {
    ASSERT_EQ(g.trace[k].w0, 0) << k;
    ASSERT_EQ(g.trace[k].n0, 199) << k;
    ASSERT_EQ(g.trace[k].n, 199) << k;
  }
  EXPECT_EQ(g.trace[eoi + 1].n, 0);
  EXPECT_EQ(g.notes.text, "PGM 8x8");
}

// The models' tables count in the run's memory: the direct maps (two bytes a
// slot) and a context map of 2^(18 + level) bytes.
TEST(ImageModels, MemoryOfTheirMaps) {
  for (int level : {1, 9}) {
    MemoryAccount mem;
    Random rnd;
    Events quiet;
    const Resources r{mem, rnd, level, quiet, bestMixerKernel()};
    int64_t last = mem.inUse();
    auto grown = [&] {
      const int64_t d = mem.inUse() - last;
      last = mem.inUse();
      return d;
    };
    const ContextMap cm10(mem, rnd, 0x40000 << level, 10);
    const int64_t map10 = grown();
    const ContextMap cm32(mem, rnd, 0x40000 << level, 32);
    const int64_t map32 = grown();
    const BmpModel bmp(r);
    EXPECT_EQ(grown(), 8 * 131072 + 262144 + map10) << "level " << level;
    const PgmModel pgm(r);
    EXPECT_EQ(grown(), 6 * 131072 + 262144 + map32) << "level " << level;
  }
}

}  // namespace
