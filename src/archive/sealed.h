// SPDX-License-Identifier: GPL-3.0-or-later
// The framing the block table and the trailer share: a signature, a version
// byte, a body, then the record's whole length and the CRC-32 of everything
// before that CRC (4 bytes each, little-endian). The last 8 bytes find a
// record from the end of what holds it, and the signature and the CRC tell
// it for what it is whatever its version, so that a reader knows a record of
// a later version for one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/bytes.h"
#include "core/endian.h"
#include "core/varint.h"
#include "vemrik/vemrik.h"

namespace vemrik {

// What a record starts with; its version byte follows.
struct RecordKind {
  const unsigned char* signature;
  size_t signatureBytes;
};

// Builds one record: the body is put after the version, finish() seals it.
class RecordWriter {
  std::vector<unsigned char> b;

 public:
  RecordWriter(const RecordKind& kind, unsigned char version);
  void put(uint64_t x, int bytes) { appendLE(b, x, bytes); }
  void putVarint(uint64_t x) { appendVarint(b, x); }
  void putBytes(const void* p, size_t n) {
    const unsigned char* c = static_cast<const unsigned char*>(p);
    b.insert(b.end(), c, c + n);
  }
  // Appends the length and the CRC and writes the record to out.
  void finish(ByteWriter& out);
  // Appends the length and the CRC; the record's bytes.
  std::vector<unsigned char> sealed();
};

// The bytes of the record of this kind that ends at end and starts no
// earlier than begin, of least bytes or more, whose signature and CRC
// check; empty when there is none. The version is at kind.signatureBytes,
// the body after it.
std::vector<unsigned char> readRecord(Source& in, int64_t begin, int64_t end, const RecordKind& kind, size_t least);

}  // namespace vemrik
