// SPDX-License-Identifier: GPL-3.0-or-later
// A file's deflate streams stored as what they hold: the file's bytes with
// each stream worth it replaced by its recipe and inflated bytes, so that
// the models see the data inside, and the exact file again from that.
//
// Layout, integers as LEB128 varints: the number of streams, then per
// stream its directory: the bytes kept as they are before its first chunk
// (counted from the end of the stream before), its chunks (1, or a PNG's
// IDAT chunks), per chunk after the first the bytes between it and the one
// before, per chunk but the last its length, the bytes of the joined
// chunks before the deflate data and after it (a zlib header and check
// inside PNG chunks, else 0), the recipe's length, the inflated length, and
// 1 where a gzip member's CRC-32 and size follow its deflate data, which
// are then made from the inflated bytes instead of kept, else 0.
// The body follows: per stream, the bytes before it, those between its
// chunks, those before and after its deflate data, its recipe and its
// inflated bytes; then the rest of the file as it is. Each stream's kept
// bytes come just before the data they frame, and its inflated bytes
// follow the recipe they are rebuilt with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "transform/deflate_find.h"

namespace vemrik::deflate {

struct PackLimits {
  FindLimits find;
  // Larger files are left as they are: a file is searched in memory, and
  // its streams' inflated bytes are held with it.
  size_t maxFile = size_t(64) << 20;
  // The inflated bytes of a file's streams together, at most.
  uint64_t maxInflated = uint64_t(128) << 20;
};

struct Packed {
  std::vector<uint8_t> bytes;
  uint32_t streams = 0;
  uint64_t deflateBytes = 0;   // the streams' deflate data as it was
  uint64_t inflatedBytes = 0;  // and inflated
};

// The file with the streams worth it stored as they hold, checked by
// unpacking; none where no stream is worth it. A stream whose recipe would
// take more than a quarter of its deflate data is left as it is: its
// differences would cost more than the models gain on what it holds.
std::optional<Packed> packDeflateStreams(Bytes file, const PackLimits& limits);

// Hands the file's bytes, in order, to out; false (with some of them
// handed over) where stored is not what packing wrote or does not make
// exactly size bytes.
bool unpackDeflateStreams(Bytes stored, uint64_t size, const std::function<void(const uint8_t*, size_t)>& out);

}  // namespace vemrik::deflate
