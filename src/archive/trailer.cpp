// SPDX-License-Identifier: GPL-3.0-or-later
// Writing and finding the trailer. A trailer that does not check is told
// apart from none at all by its signature, so that a cut or damaged archive
// is reported as such instead of as one of the plain format.
#include "archive/trailer.h"

#include <cstring>

#include "archive/sealed.h"
#include "core/endian.h"

namespace vemrik {
namespace {

// The version stands apart from the signature, so that a later version's
// trailer is still found, and said to be one.
const unsigned char signature[trailerSignatureBytes] = {0xff, 0xff, 0xff, 'V', 'M', 'C', 'K'};
constexpr RecordKind trailerKind{signature, trailerSignatureBytes};

bool readAt(Source& in, long at, unsigned char* p, size_t n) { return in.readAt(at, p, n) == n; }

}  // namespace

const RecordKind& trailerRecordKind() { return trailerKind; }

void writeTrailer(ByteWriter& out, uint32_t headerCrc, const std::vector<FileCheck>& files) {
  RecordWriter b(trailerKind, trailerVersion);
  b.put(headerCrc, 4);
  for (const FileCheck& f : files) {
    b.put(f.crc, 4);
    b.put(f.attributes.mode, 4);
    b.put(uint64_t(f.attributes.mtime), 8);
    b.put(f.attributes.mtimeNanos, 4);
  }
  b.finish(out);
}

Trailer readTrailer(Source& in, long fileSize, long headerEnd, long expectedFiles, bool required) {
  Trailer t;
  const std::vector<unsigned char> b = readRecord(in, headerEnd, fileSize, trailerKind, trailerFixedBytes);
  if (!b.empty()) {
    const long length = long(b.size());
    t.start = fileSize - length;
    if (b[trailerVersionAt] != trailerVersion) {
      t.status = Trailer::newer;
      return t;
    }
    if ((length - trailerFixedBytes) % trailerFileBytes != 0) {
      t.status = Trailer::damaged;
      return t;
    }
    t.status = Trailer::valid;
    t.headerCrc = load32LE(&b[trailerHeaderCrcAt]);
    for (long i = 0, n = (length - trailerFixedBytes) / trailerFileBytes; i < n; ++i) {
      const unsigned char* p = &b[size_t(trailerHeaderCrcAt + 4 + trailerFileBytes * i)];
      FileCheck f;
      f.crc = load32LE(p);
      f.attributes.mode = load32LE(p + 4);
      f.attributes.mtime = int64_t(loadLE(p + 8, 8));
      f.attributes.mtimeNanos = load32LE(p + 16);
      t.files.push_back(f);
    }
    return t;
  }
  // No trailer that checks: look for the signature of one near the end.
  const long expected = trailerBytes(expectedFiles);
  const long from = fileSize - expected - 64 > headerEnd ? fileSize - expected - 64 : headerEnd;
  std::vector<unsigned char> tail(size_t(fileSize - from));
  if (!tail.empty() && readAt(in, from, tail.data(), tail.size())) {
    for (long i = long(tail.size()) - trailerSignatureBytes; i >= 0; --i) {
      if (std::memcmp(&tail[size_t(i)], signature, trailerSignatureBytes) != 0) continue;
      const long length = fileSize - (from + i);
      t.start = from + i;
      t.status = length < expected ? Trailer::truncated : length == expected ? Trailer::damaged : Trailer::appended;
      return t;
    }
  }
  if (required) {
    // No signature: a cut took the trailer (and maybe more) away, unless the
    // archive still ends in the length its trailer should have, in which case
    // the trailer is there with its first bytes overwritten.
    unsigned char last[4];
    const bool lengthKept = fileSize - headerEnd >= expected && readAt(in, fileSize - 8, last, 4) &&
                            long(load32LE(last)) == expected;
    t.status = lengthKept ? Trailer::damaged : Trailer::truncated;
  }
  return t;
}

}  // namespace vemrik
