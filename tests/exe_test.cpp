// SPDX-License-Identifier: GPL-3.0-or-later
// The x86 address transform: exact rewrites of hand-made calls, the piece and
// segment limits, round trips over random and real code, and damaged payload
// headers. A reader keeps its window from one segment to the next, as the
// segments of one stream share it. The models' segment counter takes any
// length bytes a damaged stream holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "archive/engine.h"
#include "transform/detect.h"
#include "transform/exe.h"
#include "transform/frames.h"

namespace vemrik {
namespace {

typedef std::vector<U8> Bytes;

// Bytes as the proof of a block reads them, -1 past their end.
struct MemorySource {
  const Bytes& b;
  size_t at = 0;
  int get() { return at < b.size() ? b[at++] : -1; }
};

// The payload of one executable segment, piece by piece as the segment
// writer makes it.
Bytes encodeExe(const Bytes& plain, int begin) {
  Bytes payload(8);
  putBigEndian32(&payload[0], U32(plain.size()));
  putBigEndian32(&payload[4], U32(begin));
  for (size_t offset = 0; offset < plain.size(); offset += exePieceBytes) {
    Bytes piece(plain.begin() + long(offset), plain.begin() + long(std::min(plain.size(), offset + exePieceBytes)));
    encode_exe(piece.data(), int(piece.size()), int(offset), begin);
    payload.insert(payload.end(), piece.begin(), piece.end());
  }
  return payload;
}

// Decodes one segment's payload as the proof of a block does, and checks that
// the reader stopped exactly at the payload's end.
Bytes decodeExe(const Bytes& payload, int n) {
  MemorySource source{payload};
  ExeReader reader;
  Bytes plain;
  for (int i = 0; i < n; ++i) plain.push_back(U8(reader.next(source, n, false)));
  EXPECT_EQ(source.get(), -1);
  return plain;
}

Bytes withHeader(int n, int begin, const Bytes& data) {
  Bytes b(8 + data.size());
  for (int k = 0; k < 4; ++k) {
    b[size_t(k)] = U8(n >> (24 - 8 * k));
    b[size_t(4 + k)] = U8(begin >> (24 - 8 * k));
  }
  std::copy(data.begin(), data.end(), b.begin() + 8);
  return b;
}

Bytes patched(size_t size, std::initializer_list<std::pair<int, Bytes>> patches) {
  Bytes b(size);
  for (const auto& [at, bytes] : patches) std::copy(bytes.begin(), bytes.end(), b.begin() + at);
  return b;
}

std::string thrownBy(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "(nothing thrown)";
}

TEST(ExeTest, CallOperandBecomesItsTargetsFileOffset) {
  const Bytes plain = patched(20, {{10, {0xE8, 0x78, 0x56, 0x34, 0x00}}});
  const Bytes payload = encodeExe(plain, 1000);
  const Bytes expected = {0, 0, 0, 20, 0, 0, 0x03, 0xE8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                          0xE8, 0x6F, 0x5A, 0x34, 0x00, 0, 0, 0, 0, 0};
  EXPECT_EQ(payload, expected);
  EXPECT_EQ(decodeExe(payload, 20), plain);
}

struct Case {
  const char* name;
  Bytes plain;
  int begin;
  Bytes data;  // the transformed bytes after the payload header
};

TEST(ExeTest, RewritesStayInsideOnePieceAndWrapIn25Bits) {
  const int P = 65536;
  const Case cases[] = {
      {"operand far away", {0xE8, 0x78, 0x56, 0x34, 0x12, 0}, 0, {0xE8, 0x78, 0x56, 0x34, 0x12, 0}},
      {"segment of 4 bytes", {0xE8, 0, 0, 0}, 7, {0xE8, 0, 0, 0}},
      {"target above +16 MiB", {0xE9, 0xF0, 0xFF, 0xFF, 0x00}, 0x20, {0xE9, 0x15, 0x00, 0x00, 0xFF}},
      {"begin far into the file", {0xE8, 0, 0, 0, 0}, 0x12345678, {0xE8, 0x7D, 0x56, 0x34, 0x00}},
      {"opcode ends a piece", patched(P + 4, {{P - 1, {0xE8}}}), 0, patched(P + 4, {{P - 1, {0xE8}}})},
      {"operand ends a piece", patched(P + 4, {{P - 5, {0xE8}}}), 0, patched(P + 4, {{P - 5, {0xE8, 0, 0, 1, 0}}})},
      {"second piece counts its offset", patched(P + 5, {{P, {0xE8}}}), 0, patched(P + 5, {{P, {0xE8, 5, 0, 1, 0}}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int n = int(c.plain.size());
    const Bytes payload = encodeExe(c.plain, c.begin);
    EXPECT_EQ(payload, withHeader(n, c.begin, c.data));
    EXPECT_EQ(decodeExe(payload, n), c.plain);
  }
}

TEST(ExeTest, RoundTripOfDenseCandidates) {
  // Overlapping candidates everywhere, across several pieces.
  std::mt19937 gen(7);
  const U8 alphabet[] = {0xE8, 0xE9, 0x00, 0xFF, 0x12};
  Bytes plain(3 * 65536 + 77);
  for (U8& b : plain) b = alphabet[gen() % 5];
  for (int begin : {0, 1000, 0x7FFF0000}) {
    SCOPED_TRACE(begin);
    const Bytes payload = encodeExe(plain, begin);
    EXPECT_NE(Bytes(payload.begin() + 8, payload.end()), plain);
    EXPECT_EQ(decodeExe(payload, int(plain.size())), plain);
  }
}

TEST(ExeTest, RoundTripOfRealCode) {
  // The test program itself is x86 code of several pieces.
  FILE* f = fopen("/proc/self/exe", "rb");
  ASSERT_TRUE(f);
  Bytes file;
  for (int c; (c = getc(f)) != EOF;) file.push_back(U8(c));
  fclose(f);
  BufferSource source(file.data(), file.size());
  ByteReader in(source, 0);
  MemoryAccount mem;
  ASSERT_EQ(detect(mem, in, int(file.size()), Filetype::DEFAULT), int(Filetype::EXE));
  const long start = long(in.offset());

  const Bytes code(file.begin() + start, file.end());
  ASSERT_GT(code.size(), 2u * 65536);
  const Bytes payload = encodeExe(code, int(start));
  EXPECT_NE(Bytes(payload.begin() + 8, payload.end()), code);
  EXPECT_EQ(decodeExe(payload, int(code.size())), code);
}

TEST(ExeTest, NegativeSizeGivesTheLastByteAgainAndEndsTheSegment) {
  Bytes stream = withHeader(3, 0, {'a', 'b', 'c'});
  const Bytes damaged = withHeader(-1, 0, {});
  stream.insert(stream.end(), damaged.begin(), damaged.end());
  const Bytes next = withHeader(2, 0, {'d', 'e'});
  stream.insert(stream.end(), next.begin(), next.end());

  MemorySource source{stream};
  ExeReader reader;
  std::string out;
  for (int i = 0; i < 6; ++i) out += char(reader.next(source, 3, false));
  EXPECT_EQ(out, "abccde");
  EXPECT_EQ(source.get(), -1);
}

TEST(ExeTest, ExtractionRejectsAHeaderThatDisagreesWithItsFrame) {
  Bytes stream = withHeader(7, 0, {});
  const Bytes good = withHeader(2, 0, {'x', 'y'});
  stream.insert(stream.end(), good.begin(), good.end());

  {
    // At level 0 extraction reads the archive's bytes as they are.
    MemoryAccount mem;
    Events events;
    BufferSource archive(stream.data(), stream.size());
    ByteReader in(archive, 0);
    Decompressor de(mem, events, 0, bestMixerKernel(), in, -1);
    ExeReader reader;
    EXPECT_EQ(thrownBy([&] { reader.next(de, 5, true); }),
              "archive damaged: executable segment header does not match its frame");
    std::string out;
    for (int i = 0; i < 2; ++i) out += char(reader.next(de, 2, true));
    EXPECT_EQ(out, "xy");
  }
}

TEST(ExeTest, VerificationDoesNotCompareWithTheFrame) {
  const Bytes stream = withHeader(2, 0, {'x', 'y'});
  MemorySource source{stream};
  ExeReader reader;
  std::string out;
  for (int i = 0; i < 2; ++i) out += char(reader.next(source, 5, false));
  EXPECT_EQ(out, "xy");
}

// The counter wraps in 32 bits, as the length bytes of a damaged stream say
// nothing sensible; the sanitizer build checks that it never overflows.
TEST(ExeTest, TrackerCountsHostileFrameLengthsIn32Bits) {
  struct Hostile {
    int type;
    U32 length;
    int32_t counted;  // the count after the length bytes
  };
  const Hostile cases[] = {
      {2, 0x7FFFFFFC, INT32_MIN + 4},  // 8 more than the largest int allows
      {2, 0xFFFFFFFC, 4},              // wraps to a short segment
      {0, 0x80000000, INT32_MIN},      // its next byte wraps to the largest int
  };
  for (const Hostile& h : cases) {
    SCOPED_TRACE(h.length);
    SegmentTracker t;
    U32 last4 = 0;
    auto byte = [&](U32 c) {
      last4 = last4 << 8 | c;
      t.byteDone(last4);
    };
    byte(U32(h.type));
    for (int shift = 24; shift >= 0; shift -= 8) byte(h.length >> shift & 255);
    EXPECT_EQ(t.size, h.counted);
    byte(0x55);
    EXPECT_EQ(t.size, int32_t(U32(h.counted) - 1));
    EXPECT_EQ(t.filetype, h.type);
  }
}

}  // namespace
}  // namespace vemrik
