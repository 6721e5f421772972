// SPDX-License-Identifier: GPL-3.0-or-later
// Sealing a record and finding it again from its end.
#include "archive/sealed.h"

#include <cstring>

#include "archive/crc32.h"

namespace vemrik {

// A record grows in memory and is closed by its length and CRC. Reading goes backwards: the last 8
// bytes give the length, which places the start. Any check that fails gives an empty result.
RecordWriter::RecordWriter(const RecordKind& kind, unsigned char version)
    : b(kind.signature, kind.signature + kind.signatureBytes) {
  b.push_back(version);
}

std::vector<unsigned char> RecordWriter::sealed() {
  // The 8 counts this field and the CRC after it: 20 bytes so far store 28.
  appendLE(b, b.size() + 8, 4);
  Crc32 crc;
  crc.add(b.data(), b.size());
  appendLE(b, crc.value(), 4);
  return std::move(b);
}

void RecordWriter::finish(ByteWriter& out) {
  const std::vector<unsigned char> r = sealed();
  out.write(r.data(), r.size());
}

std::vector<unsigned char> readRecord(Source& in, int64_t begin, int64_t end, const RecordKind& kind, size_t least) {
  unsigned char last[8];
  if (end - begin < int64_t(least) || in.readAt(end - 8, last, 8) != 8) return {};
  const int64_t length = int64_t(load32LE(last));
  // Checked before the length sizes a buffer or sets an offset, so neither leaves the range given.
  if (length < int64_t(least) || length > end - begin) return {};
  std::vector<unsigned char> b(static_cast<size_t>(length));
  if (in.readAt(end - length, b.data(), b.size()) != b.size()) return {};
  Crc32 crc;
  crc.add(b.data(), b.size() - 4);
  if (std::memcmp(b.data(), kind.signature, kind.signatureBytes) != 0 || crc.value() != load32LE(&b[b.size() - 4]))
    return {};
  return b;
}

}  // namespace vemrik
