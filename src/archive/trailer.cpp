// SPDX-License-Identifier: GPL-3.0-or-later
// Writing and finding the trailer. A trailer that does not check is told
// apart from none at all by its signature, so that a cut or damaged archive
// is reported as such instead of as one of the plain format.
#include "archive/trailer.h"

#include <cstring>

#include "archive/crc32.h"

namespace vemrik {
namespace {

// The version stands apart from the signature, so that a later version's
// trailer is still found, and said to be one.
const unsigned char signature[trailerSignatureBytes] = {0xff, 0xff, 0xff, 'V', 'M', 'C', 'K'};

void put32(std::vector<unsigned char>& b, uint32_t x) {
  for (int k = 0; k < 4; ++k) b.push_back((unsigned char)(x >> (8 * k)));
}
void put64(std::vector<unsigned char>& b, uint64_t x) {
  for (int k = 0; k < 8; ++k) b.push_back((unsigned char)(x >> (8 * k)));
}
uint32_t get32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t get64(const unsigned char* p) { return uint64_t(get32(p)) | uint64_t(get32(p + 4)) << 32; }

uint32_t crcOf(const unsigned char* p, size_t n) {
  Crc32 c;
  c.add(p, n);
  return c.value();
}

bool readAt(Source& in, long at, unsigned char* p, size_t n) { return in.readAt(at, p, n) == n; }

}  // namespace

void writeTrailer(ByteWriter& out, uint32_t headerCrc, const std::vector<FileCheck>& files) {
  std::vector<unsigned char> b(signature, signature + trailerSignatureBytes);
  b.push_back(trailerVersion);
  put32(b, headerCrc);
  for (const FileCheck& f : files) {
    put32(b, f.crc);
    put32(b, f.mode);
    put64(b, uint64_t(f.mtime));
    put32(b, f.mtimeNanos);
  }
  put32(b, uint32_t(trailerBytes(long(files.size()))));
  put32(b, crcOf(b.data(), b.size()));
  out.write(b.data(), b.size());
}

Trailer readTrailer(Source& in, long fileSize, long headerEnd, long expectedFiles, bool required) {
  Trailer t;
  unsigned char last[8];
  if (fileSize - headerEnd >= trailerFixedBytes && readAt(in, fileSize - 8, last, 8)) {
    const long length = long(get32(last));
    if (length >= trailerFixedBytes && length <= fileSize - headerEnd) {
      std::vector<unsigned char> b(static_cast<size_t>(length));
      if (readAt(in, fileSize - length, b.data(), b.size()) &&
          std::memcmp(b.data(), signature, trailerSignatureBytes) == 0 &&
          crcOf(b.data(), b.size() - 4) == get32(&b[b.size() - 4])) {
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
        t.headerCrc = get32(&b[trailerHeaderCrcAt]);
        for (long i = 0, n = (length - trailerFixedBytes) / trailerFileBytes; i < n; ++i) {
          const unsigned char* p = &b[size_t(trailerHeaderCrcAt + 4 + trailerFileBytes * i)];
          FileCheck f;
          f.crc = get32(p);
          f.mode = get32(p + 4);
          f.mtime = int64_t(get64(p + 8));
          f.mtimeNanos = get32(p + 16);
          t.files.push_back(f);
        }
        return t;
      }
    }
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
    const bool lengthKept = fileSize - headerEnd >= expected && readAt(in, fileSize - 8, last, 4) &&
                            long(get32(last)) == expected;
    t.status = lengthKept ? Trailer::damaged : Trailer::truncated;
  }
  return t;
}

}  // namespace vemrik
