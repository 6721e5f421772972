// SPDX-License-Identifier: GPL-3.0-or-later
// The deflate finder on containers made here with zlib: what it finds, the
// ranges it gives, streams that rebuild from their recipes, what it leaves
// alone, and the limits that bound it on hostile bytes.
#include <gtest/gtest.h>

#include <string>

#include "deflate_containers.h"
#include "transform/deflate_find.h"

namespace {

using namespace vemrik::deflate;
using namespace deflate_fixtures;
using Vec = std::vector<uint8_t>;

// For gzip the piece is the whole member, for zip the whole entry with its header, for pdf just
// the zlib stream; data is what the stream inflates to.
struct Expect {
  StreamKind kind;
  Range piece;
  Vec data;
};

// The streams in found stand in file order, since the test compares them by index. An empty list
// means that nothing may be reported.
struct Case {
  const char* name;
  Vec file;
  std::vector<Expect> found;
};

// Ranges are summed from the sizes of the parts as built, so they hold whatever size zlib packs
// them to.
std::vector<Case> cases() {
  Vec t1 = text(20000, 1), t2 = text(7000, 2), b3 = binary(30000, 3);
  std::vector<Case> c;
  Vec g = gzipOf(t1, 9, 8);
  c.push_back({"gzip of one member", g, {{StreamKind::gzip, {0, g.size()}, t1}}});
  Vec m1 = gzipOf(t1, 9, 4 | 8 | 16 | 2), m2 = gzipOf(t2, 1, 0), m3 = gzipOf(b3, 6, 16);
  c.push_back({"gzip of three members with every field",
               cat({m1, m2, m3}),
               {{StreamKind::gzip, {0, m1.size()}, t1},
                {StreamKind::gzip, {m1.size(), m1.size() + m2.size()}, t2},
                {StreamKind::gzip, {m1.size() + m2.size(), m1.size() + m2.size() + m3.size()}, b3}}});
  Vec z = zlibOf(t2, 6), before = random(5000, 7);
  c.push_back({"zlib stream inside other bytes",
               cat({before, z, random(3000, 8)}),
               {{StreamKind::zlib, {before.size(), before.size() + z.size()}, t2}}});
  // The stored e1 holds the gzip member m2 as its last bytes, so a gzip stream is expected there
  // and no zip one. The stored text in e4 yields nothing.
  Vec e1 = zipEntry("stored.gz", m2, false, false), e2 = zipEntry("a.txt", t1, true, false),
      e3 = zipEntry("dir/b.bin", b3, true, true), e4 = zipEntry("c.txt", t2, false, false);
  size_t at2 = e1.size(), at3 = at2 + e2.size();
  Vec central{'P', 'K', 1, 2, 0, 0, 0, 0};
  c.push_back({"zip with stored and deflated entries",
               cat({e1, e2, e3, e4, central}),
               {{StreamKind::gzip, {e1.size() - m2.size(), e1.size()}, t2},
                {StreamKind::zip, {at2, at3}, t1},
                {StreamKind::zip, {at3, at3 + e3.size()}, b3}}});
  Vec z1 = zipEntry("big.txt", t2, true, false, true), z2 = zipEntry("big.bin", b3, true, true, true);
  c.push_back({"zip64 entries",
               cat({z1, z2}),
               {{StreamKind::zip, {0, z1.size()}, t2}, {StreamKind::zip, {z1.size(), z1.size() + z2.size()}, b3}}});
  Vec png = pngOf(700);
  // The PNG signature takes 8 bytes and the IHDR chunk 25: length 4, type 4, data 13, CRC 4. The
  // first IDAT chunk therefore starts at 33, and the piece ends before the 12 bytes of IEND.
  size_t idat = 8 + 25;
  Vec rows;
  for (int y = 0; y < 64; y++) {
    // Each row starts with filter type 0, so the image data is 64 rows of 65 bytes, 4160 in all.
    // It must match what pngOf compresses.
    rows.push_back(0);
    for (int x = 0; x < 64; x++) rows.push_back(uint8_t(x * y / 7 + (x ^ y)));
  }
  c.push_back({"png with its image data over several chunks", png,
               {{StreamKind::png, {idat, png.size() - 12}, rows}}});
  Vec pdf = pdfOf(t2, " /Filter /FlateDecode");
  // The last 19 bytes of the pdf follow the stream. Its zlib bytes have to equal z, as z.size() is
  // used to find where it starts.
  size_t zAt = pdf.size() - 19 - z.size();
  c.push_back({"pdf FlateDecode stream", pdf, {{StreamKind::pdf, {zAt, zAt + z.size()}, t2}}});
  Vec plain = pdfOf(t2, "");
  // The dropped filter text is 21 characters long, so the same stream lies 21 bytes earlier.
  c.push_back({"pdf stream of no filter is a zlib stream", plain, {{StreamKind::zlib, {zAt - 21, zAt - 21 + z.size()}, t2}}});

  c.push_back({"garbage", random(300000, 9), {}});
  // Taking off 20 bytes removes the 8-byte trailer and the last 12 bytes of the deflate data.
  c.push_back({"a gzip member cut short", Vec(g.begin(), g.end() - 20), {}});
  Vec badCrc = g;
  // The trailer is a 4-byte CRC and then a 4-byte size, so the sixth byte from the end belongs to
  // the CRC; the deflate data stays intact.
  badCrc[badCrc.size() - 6] ^= 1;
  c.push_back({"a gzip member of a wrong CRC", badCrc, {}});
  Vec broken = z;
  broken[broken.size() / 2] ^= 0x55;
  c.push_back({"a zlib stream that does not inflate cleanly", broken, {}});
  c.push_back({"a zlib stream of too few bytes", cat({before, zlibOf(text(100, 3), 9), before}), {}});
  Vec lying = e2;
  // Bytes 22 to 25 of a zip local header are the uncompressed size, which now reads 4294967295.
  lying[22] = lying[23] = lying[24] = lying[25] = 0xff;
  c.push_back({"a zip entry that claims a huge size", lying, {}});
  Vec badPng = png;
  // Offset 20 is past the chunk's 4-byte length and 4-byte type, so the chunk can still be walked
  // but its data no longer matches its CRC.
  badPng[idat + 20] ^= 1;
  c.push_back({"a png whose chunk CRC fails", badPng, {}});
  return c;
}

// Joins the chunks of a PNG stream; other kinds are their file's bytes.
Vec streamBytes(const Vec& file, const FoundStream& f) {
  // The deflate range counts from the start of what is returned here: file offsets without chunks,
  // offsets into the joined payloads with them.
  if (f.chunks.empty()) return file;
  Vec joined;
  for (const Range& r : f.chunks) joined.insert(joined.end(), file.begin() + long(r.begin), file.begin() + long(r.end));
  return joined;
}

TEST(DeflateFind, FindsWhatEachContainerHolds) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    FindStats stats;
    std::vector<FoundStream> found = findDeflateStreams({c.file.data(), c.file.size()}, {}, &stats);
    // Stops this test on a count mismatch, because the loop below indexes both lists.
    ASSERT_EQ(found.size(), c.found.size());
    for (size_t i = 0; i < found.size(); i++) {
      const FoundStream& f = found[i];
      EXPECT_EQ(int(f.kind), int(c.found[i].kind)) << i;
      EXPECT_EQ(f.piece.begin, c.found[i].piece.begin) << i;
      EXPECT_EQ(f.piece.end, c.found[i].piece.end) << i;
      EXPECT_EQ(f.recipe.data, c.found[i].data) << i;
      Vec s = streamBytes(c.file, f), again;
      // The recipe has to give back the raw deflate bytes exactly, which inflating to the right
      // data would not prove.
      ASSERT_TRUE(rebuildDeflate(f.recipe.params, f.recipe.diffs, {f.recipe.data.data(), f.recipe.data.size()}, again));
      EXPECT_EQ(again, Vec(s.begin() + long(f.deflate.begin), s.begin() + long(f.deflate.end))) << i;
      // With chunks the two ranges count from different origins and cannot be compared.
      if (f.chunks.empty()) {
        EXPECT_LE(f.piece.begin, f.deflate.begin);
        EXPECT_LE(f.deflate.end, f.piece.end);
      }
      // Pieces come in file order and never overlap, though they may touch, as adjacent gzip
      // members do.
      if (i) {
        EXPECT_LE(found[i - 1].piece.end, f.piece.begin);
      }
    }
  }
}

TEST(DeflateFind, PngChunksSplitTheStreamAgain) {
  Vec png = pngOf(300);
  std::vector<FoundStream> found = findDeflateStreams({png.data(), png.size()}, {});
  ASSERT_EQ(found.size(), 1u);
  const FoundStream& f = found[0];
  // With three chunks or more, the walk below crosses chunk borders at least twice.
  ASSERT_GT(f.chunks.size(), 2u);
  size_t at = f.piece.begin, joined = 0;
  for (const Range& r : f.chunks) {
    // A range covers the payload alone: 8 bytes of length and type precede it and a 4-byte CRC
    // follows. From a chunk at 33, a payload of 300 bytes runs from 41 to 341 and the next chunk
    // starts at 345.
    EXPECT_EQ(r.begin, at + 8);
    EXPECT_EQ(std::string(png.begin() + long(at) + 4, png.begin() + long(r.begin)), "IDAT");
    at = r.end + 4;
    joined += r.size();
  }
  EXPECT_EQ(at, f.piece.end);
  // In the joined payloads, 2 bytes of zlib header come before the deflate data and a 4-byte
  // Adler-32 after it.
  EXPECT_EQ(f.deflate.begin, 2u);
  EXPECT_EQ(f.deflate.end, joined - 4);
}

TEST(DeflateFind, FalseHeadersAtEveryByteCostNoMoreThanTheLimits) {
  FindLimits limits;
  limits.attemptsPerMiB = 1000;
  limits.budget = 4 << 20;
  // zlib headers at every other byte, gzip headers whose names never end,
  // zip headers of method 8 whose extra fields are as long as they can be.
  Vec zlibs, gzips, zips;
  while (zlibs.size() < (size_t(2) << 20)) add(zlibs, Vec{0x78, 0x9c});
  while (gzips.size() < (size_t(2) << 20)) add(gzips, Vec{0x1f, 0x8b, 8, 8, 'n', 'a', 'm', 'e'});
  // Each header is 30 bytes with an empty name, and its extra field of 65535 bytes reaches over
  // more than two thousand of the headers behind it.
  while (zips.size() < (size_t(2) << 20)) {
    le32(zips, 0x04034b50), le16(zips, 20), le16(zips, 0), le16(zips, 8);
    zips.resize(zips.size() + 16, 0);
    le16(zips, 0), le16(zips, 0xffff);
  }
  for (const Vec& v : {zlibs, gzips, zips}) {
    FindStats stats;
    EXPECT_TRUE(findDeflateStreams({v.data(), v.size()}, limits, &stats).empty());
    // The inputs are about 2 MiB long, which at 1000 attempts per MiB allows 2000.
    EXPECT_LE(stats.attempts, 2u * limits.attemptsPerMiB);
    // Shows that the limits really cut in; without this the bounds could hold because the input
    // was too easy.
    EXPECT_GT(stats.skipped, 0u);
    // Work may run over the budget by up to 256 KiB, but not by an amount that grows with the
    // input.
    EXPECT_LE(stats.work, limits.budget + (256 << 10));
  }
}

TEST(DeflateFind, AStreamPastTheLimitsIsLeftAlone) {
  Vec zeros(size_t(4) << 20, 0), bomb = zlibOf(zeros, 9);
  FindLimits small;
  small.maxInflated = 1 << 20;
  FindStats stats;
  EXPECT_TRUE(findDeflateStreams({bomb.data(), bomb.size()}, small, &stats).empty());
  // The finder has to give up near the 1 MiB limit instead of inflating all 4 MiB first.
  EXPECT_LE(stats.work, (size_t(1) << 20) + (128 << 10));
  // The same bytes are found under the default limits, so the refusal above came from maxInflated.
  EXPECT_EQ(findDeflateStreams({bomb.data(), bomb.size()}, {}).size(), 1u);

  // A budget that covers one member of two finds the first only.
  Vec t = text(200000, 4), two = cat({gzipOf(t, 6, 0), gzipOf(t, 6, 0)});
  FindLimits budget;
  // More than the 200000 bytes one member inflates to, less than the 400000 of both.
  budget.budget = 300000;
  std::vector<FoundStream> found = findDeflateStreams({two.data(), two.size()}, budget, &stats);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].piece.begin, 0u);
  FindLimits none;
  none.attemptsPerMiB = 0;
  EXPECT_TRUE(findDeflateStreams({two.data(), two.size()}, none).empty());
}

}  // namespace
