// SPDX-License-Identifier: GPL-3.0-or-later
// The deflate streams inside a file's bytes: gzip members, zlib streams, zip
// entries, the image data of PNG files and PDF FlateDecode streams, each
// with the bytes a rebuild must reproduce and its checked recipe. Only
// streams that rebuild exactly and whose container checks hold are found;
// anything else is left alone, never an error. Time and memory are bounded
// for any input by the caller's limits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "transform/deflate_rebuild.h"

namespace vemrik::deflate {

enum class StreamKind : uint8_t { gzip, zlib, zip, png, pdf };

// Bytes [begin, end) of the file.
struct Range {
  size_t begin = 0, end = 0;
  size_t size() const { return end - begin; }
  bool operator==(const Range& o) const { return begin == o.begin && end == o.end; }
};

struct FoundStream {
  StreamKind kind = StreamKind::zlib;
  // The container's piece a rebuild must reproduce: a gzip member from its
  // header to its size; a zlib stream from its header to its Adler-32; a zip
  // entry from its local header to its data descriptor, if any; a PNG's
  // IDAT chunks from the first one's length to the last one's CRC; a PDF
  // stream's zlib stream.
  Range piece;
  // The raw deflate data in the file; for a PNG, in the IDAT chunks' data
  // joined (the zlib stream), which chunks splits again.
  Range deflate;
  // A PNG's IDAT chunks' data in the file, in order; empty for other kinds.
  std::vector<Range> chunks;
  DeflateRecipe recipe;
};

struct FindLimits {
  // Streams inflating to fewer bytes are not worth their recipe: zlib
  // streams, which are tried wherever two bytes look like a header, and
  // gzip members and zip entries, which their container's CRC-32 and sizes
  // confirm.
  size_t minInflated = 256;
  size_t minInflatedChecked = 32;
  // Streams inflating to more are left alone.
  size_t maxInflated = size_t(64) << 20;
  // Work over the whole file, in bytes that attempts inflate or read
  // (headers, chunks checked, deflate data); candidates past it are skipped.
  // Analysing a found stream takes a few times its inflating on top.
  uint64_t budget = uint64_t(1) << 30;
  // Candidates that pass the header checks and are tried, at most, in each
  // MiB of the file (counted from its first byte).
  uint32_t attemptsPerMiB = 4096;
};

// What a search did, for the caller's account.
struct FindStats {
  uint64_t attempts = 0;  // candidates tried past their header checks
  uint64_t work = 0;      // bytes charged to the budget
  uint64_t skipped = 0;   // candidates passed over for want of budget
};

// The streams found in file, in order, none overlapping another: the search
// resumes after each. Each kind starts with bytes of its own (a gzip ID, a
// zlib header, a zip signature, the PNG signature, the keyword "stream"), so
// at most one is tried at each byte.
std::vector<FoundStream> findDeflateStreams(Bytes file, const FindLimits& limits, FindStats* stats = nullptr);

}  // namespace vemrik::deflate
