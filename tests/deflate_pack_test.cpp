// SPDX-License-Identifier: GPL-3.0-or-later
// Packing a file's deflate streams: files of every container give back
// exactly their bytes, the streams' counts are what was packed, files with
// nothing worth it or past the limits are left alone, and unpacking refuses
// packed bytes that were cut or do not make the file's size.
#include <gtest/gtest.h>

#include <string>

#include "deflate_containers.h"
#include "transform/deflate_pack.h"

namespace {

using namespace vemrik::deflate;
using namespace deflate_fixtures;

Vec unpacked(const Vec& stored, uint64_t size, bool& ok) {
  Vec out;
  ok = unpackDeflateStreams({stored.data(), stored.size()}, size,
                            [&](const uint8_t* p, size_t n) { out.insert(out.end(), p, p + n); });
  return out;
}

struct Case {
  const char* name;
  Vec file;
  uint32_t streams;
};

TEST(DeflatePack, EveryContainerComesBackExactly) {
  const Vec t1 = text(20000, 1), t2 = text(7000, 2), b3 = binary(30000, 3);
  const std::vector<Case> cases = {
      {"one gzip member", gzipOf(t1, 9, 8), 1},
      {"members with every field between other bytes",
       cat({random(300, 4), gzipOf(t1, 9, 4 | 8 | 16 | 2), gzipOf(t2, 1, 0), gzipOf(b3, 6, 16), random(77, 5)}), 3},
      {"zlib among random bytes", cat({random(5000, 7), zlibOf(t2, 6), random(3000, 8)}), 1},
      {"zip entries, stored and deflated",
       cat({zipEntry("a.txt", t1, true, false), zipEntry("s", t2, false, false), zipEntry("b", b3, true, true),
            zipEntry("c", t2, true, true, true)}),
       3},
      {"png over many chunks", pngOf(700), 1},
      {"png of one-byte chunks", pngOf(1), 1},
      {"png as the last bytes", cat({random(100, 9), pngOf(100000)}), 1},
      {"pdf", pdfOf(t2, " /Filter /FlateDecode"), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Packed> p = packDeflateStreams({c.file.data(), c.file.size()}, PackLimits());
    ASSERT_TRUE(p);
    EXPECT_EQ(p->streams, c.streams);
    EXPECT_GT(p->inflatedBytes, p->deflateBytes);
    bool ok = false;
    EXPECT_EQ(unpacked(p->bytes, c.file.size(), ok), c.file);
    EXPECT_TRUE(ok);
  }
}

TEST(DeflatePack, LeavesAloneWhatIsNotWorthIt) {
  const Vec g = gzipOf(text(20000, 1), 9, 0);
  EXPECT_FALSE(packDeflateStreams({g.data(), g.size()}, [] {
    PackLimits l;
    l.maxFile = 1000;
    return l;
  }()));
  EXPECT_FALSE(packDeflateStreams({g.data(), g.size()}, [] {
    PackLimits l;
    l.maxInflated = 19999;
    return l;
  }()));
  const Vec r = random(100000, 3);
  EXPECT_FALSE(packDeflateStreams({r.data(), r.size()}, PackLimits()));
}

TEST(DeflatePack, RefusesPackedBytesThatWereCutOrAltered) {
  const Vec file = cat({gzipOf(text(3000, 1), 6, 8), random(50, 2), pngOf(300)});
  const std::optional<Packed> p = packDeflateStreams({file.data(), file.size()}, PackLimits());
  ASSERT_TRUE(p);
  bool ok = true;
  for (size_t n = 0; n < p->bytes.size(); n += 1 + n / 50) {
    unpacked(Vec(p->bytes.begin(), p->bytes.begin() + long(n)), file.size(), ok);
    EXPECT_FALSE(ok) << "cut at " << n;
  }
  unpacked(p->bytes, file.size() - 1, ok);
  EXPECT_FALSE(ok);
  unpacked(p->bytes, file.size() + 1, ok);
  EXPECT_FALSE(ok);
  // Directory bytes altered: refused, or a file that is not this one.
  for (size_t i = 0; i < 12; ++i) {
    Vec altered = p->bytes;
    altered[i] ^= 0x40;
    if (unpacked(altered, file.size(), ok) == file) ADD_FAILURE() << "byte " << i;
  }
}

}  // namespace
