// SPDX-License-Identifier: GPL-3.0-or-later
// Detection of JPEG and x86 segments on small hand-made blocks: where each
// rule fires, where it must not, and where the reader is left.
#include <gtest/gtest.h>

#include <vector>

#include "core/primitives.h"
#include "transform/detect.h"
#include "transform/frames.h"

namespace vemrik {
namespace {

const int DEFAULT = int(Filetype::DEFAULT), JPEG = int(Filetype::JPEG), EXE = int(Filetype::EXE);

struct Scan {
  int next;
  long pos;  // absolute offset of the reader after the call
};

// Runs detect over bytes[from, from + n), n defaulting to the rest, and checks
// that its working tables are given back.
Scan scan(const std::vector<U8>& bytes, int type, long from = 0, int n = -1) {
  BufferSource source(bytes.data(), bytes.size());
  ByteReader in(source, from);
  MemoryAccount mem;
  const int next = detect(mem, in, n < 0 ? int(bytes.size() - from) : n, Filetype(type));
  EXPECT_EQ(mem.inUse(), fixedTableBytes);
  return Scan{next, long(in.offset())};
}

void put(std::vector<U8>& b, int at, std::initializer_list<U8> bytes) {
  for (U8 x : bytes) b.at(size_t(at++)) = x;
}

// Zeros with a JPEG start of image, frame header and scan header whose last
// bytes are at soi, sof and sos.
std::vector<U8> jpeg(int soi, int sof, int sos, U8 marker = 0xC0, U8 precision = 8) {
  std::vector<U8> b(size_t(sos + 50));
  put(b, soi - 3, {0xFF, 0xD8, 0xFF, 0xE1});
  put(b, sof - 4, {0xFF, marker, 0x00, 0x11, precision});
  put(b, sos - 1, {0xFF, 0xDA});
  return b;
}

struct JpegCase {
  const char* name;
  int soi, sof, sos;
  U8 marker, precision;
  bool found;
};

TEST(DetectTest, JpegNeedsBaselineHeadersCloseTogether) {
  const JpegCase cases[] = {
      {"image at the very start", 3, 20, 40, 0xC0, 8, true},
      {"scan 4095 after frame", 100, 200, 200 + 4095, 0xC0, 8, true},
      {"scan 4096 after frame", 100, 200, 200 + 4096, 0xC0, 8, false},
      {"scan 65535 after start", 100, 65535, 100 + 65535, 0xC0, 8, true},
      {"scan 65536 after start", 100, 65536, 100 + 65536, 0xC0, 8, false},
      {"progressive frame", 100, 200, 300, 0xC2, 8, false},
      {"12-bit samples", 100, 200, 300, 0xC0, 12, false},
  };
  for (const JpegCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<U8> b = jpeg(c.soi, c.sof, c.sos, c.marker, c.precision);
    const Scan s = scan(b, DEFAULT);
    EXPECT_EQ(s.next, c.found ? JPEG : DEFAULT);
    EXPECT_EQ(s.pos, c.found ? long(c.soi - 3) : long(b.size()));
  }
}

TEST(DetectTest, JpegRunsThroughStuffingAndRestartsToItsEndMarker) {
  std::vector<U8> b(100);
  const std::vector<U8> image = jpeg(3, 20, 40);
  b.insert(b.end(), image.begin(), image.begin() + 41);
  const std::vector<U8> scanData = {0x12, 0xFF, 0x00, 0x34, 0xFF, 0xD0, 0xFF, 0xD3, 0xFF, 0xD7, 0x56, 0xFF, 0xD9};
  b.insert(b.end(), scanData.begin(), scanData.end());
  const long end = long(b.size());
  b.resize(b.size() + 20);

  const Scan before = scan(b, DEFAULT);
  EXPECT_EQ(before.next, JPEG);
  EXPECT_EQ(before.pos, 100);
  const Scan inside = scan(b, JPEG, 100);
  EXPECT_EQ(inside.next, DEFAULT);
  EXPECT_EQ(inside.pos, end);
}

// Zeros with an E8 call ending at each position p, its operand's low byte
// chosen so that operand + p has the given low byte (the call's target).
std::vector<U8> calls(std::initializer_list<std::pair<int, int>> targets, int size = 6000) {
  std::vector<U8> b(static_cast<size_t>(size));
  for (const auto& [p, target] : targets) put(b, p - 4, {0xE8, U8(target - p), 0, 0, 0});
  return b;
}

struct ExeCase {
  const char* name;
  std::vector<U8> bytes;
  long from;
  int next;
  long pos;
};

TEST(DetectTest, FourConfirmedCallsStartCode) {
  const int A = 0x40, B = 0x90, C = 0x20;
  const ExeCase cases[] = {
      {"four hits", calls({{100, A}, {150, A}, {200, A}, {250, A}, {300, A}}), 0, EXE, 95},
      {"four hits, scan from 40", calls({{100, A}, {150, A}, {200, A}, {250, A}, {300, A}}), 40, EXE, 95},
      {"three hits", calls({{100, A}, {150, A}, {200, A}, {250, A}}), 0, DEFAULT, 6000},
      {"miss between 2 and 3 hits", calls({{100, A}, {150, A}, {200, A}, {220, C}, {250, A}, {300, A}, {350, A}}), 0,
       DEFAULT, 6000},
      {"miss keeps the first hit",
       calls({{100, A}, {150, A}, {200, A}, {220, C}, {250, A}, {300, A}, {350, A}, {400, A}}), 0, EXE, 95},
      {"smallest confirming position", calls({{50, B}, {100, A}, {150, A}, {200, B}, {250, A}, {300, A}}), 0, EXE, 45},
      {"target seen at 5 confirms nothing",
       calls({{5, A}, {50, A}, {100, B}, {150, B}, {200, B}, {250, B}, {300, B}}), 0, EXE, 95},
      {"target seen at 6 confirms", calls({{6, A}, {50, A}, {100, A}, {150, A}, {200, A}}), 0, EXE, 1},
      {"target 4095 back", calls({{100, A}, {4195, A}, {4245, A}, {4295, A}, {4345, A}}), 0, EXE, 95},
      {"target 4097 back", calls({{100, A}, {4197, A}, {4247, A}, {4297, A}, {4347, A}}), 0, DEFAULT, 6000},
  };
  for (const ExeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Scan s = scan(c.bytes, DEFAULT, c.from);
    EXPECT_EQ(s.next, c.next);
    EXPECT_EQ(s.pos, c.pos);
  }
}

TEST(DetectTest, CodeEndsAt4097BytesWithoutAHit) {
  const std::vector<U8> b = calls({{100, 0x40}, {150, 0x40}});
  const Scan lastByteStillCode = scan(b, EXE, 0, 150 + 4097);
  EXPECT_EQ(lastByteStillCode.next, EXE);
  EXPECT_EQ(lastByteStillCode.pos, 150 + 4097);
  const Scan ended = scan(b, EXE, 0, 150 + 4098);
  EXPECT_EQ(ended.next, DEFAULT);
  EXPECT_EQ(ended.pos, 150);

  const Scan noHit = scan(std::vector<U8>(5000), EXE);
  EXPECT_EQ(noHit.next, DEFAULT);
  EXPECT_EQ(noHit.pos, 0);
}

TEST(DetectTest, EarlyEndOfFile) {
  const Scan s = scan(std::vector<U8>(10), DEFAULT, 0, 20);
  EXPECT_EQ(s.next, -1);
  EXPECT_EQ(s.pos, 10);
}

// The stream made again from the cuts the first detection made is the same,
// also past the cuts kept: thousands of small images, a segment each.
TEST(DetectTest, SegmentsMadeAgainFromTheirCutsAreTheSame) {
  std::vector<U8> block;
  const std::vector<U8> image = jpeg(3, 20, 40);
  for (size_t k = 0; k < SegmentCuts::most + 100; ++k) {
    block.insert(block.end(), image.begin(), image.end());
    block.push_back(0xFF);  // a marker after the scan ends the image
    block.push_back(0xC4);
  }
  BufferSource source(block.data(), block.size());
  ByteReader in(source, 0);
  MemoryAccount mem;
  SegmentCuts cuts;
  auto make = [&] {
    in.seek(0);
    cuts.rewind();
    SegmentWriter writer(mem, in, cuts, int(block.size()));
    std::vector<U8> out;
    for (int b; (b = writer.get()) >= 0;) out.push_back(U8(b));
    return out;
  };
  const std::vector<U8> first = make();
  EXPECT_GT(first.size(), block.size() + SegmentCuts::most * frameHeaderBytes) << "fewer segments than cuts kept";
  EXPECT_EQ(make(), first);
  EXPECT_EQ(mem.inUse(), fixedTableBytes);
}

}  // namespace
}  // namespace vemrik
