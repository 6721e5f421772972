// SPDX-License-Identifier: GPL-3.0-or-later
// The archive's trailer: checksums and file attributes after the coded
// stream, where a decoder that knows nothing of them never looks.
//
// Layout, integers little-endian: FF FF FF (at levels 1-9 a decoder reads
// exactly three bytes past the coded stream, and the end of a file reads as
// 255 too, so such a decoder decodes exactly as without the trailer), the
// magic "VMCK", a version byte, the CRC-32 of the header text (from its first
// byte to its 0x1A), then per file in header order its CRC-32, mode bits,
// modification time in seconds and nanoseconds (4 + 4 + 8 + 4 bytes), and last
// the trailer's own length and the CRC-32 of everything before that CRC.
// The signature and those last 8 bytes keep their places in every version,
// so that a trailer of a later version is found and known for what it is.
#pragma once

#include <cstdint>
#include <vector>

#include "archive/sealed.h"
#include "core/bytes.h"
#include "vemrik/vemrik.h"

namespace vemrik {

struct FileCheck {
  uint32_t crc = 0;
  Attributes attributes;
};

// A file's check before its bytes are coded.
inline FileCheck checkOf(const Attributes& attributes) {
  FileCheck check;
  check.attributes = attributes;
  return check;
}

constexpr int trailerFixedBytes = 3 + 4 + 1 + 4 + 4 + 4;
constexpr int trailerFileBytes = 20;
constexpr int trailerSignatureBytes = 7;  // FF FF FF, magic
constexpr int trailerVersionAt = trailerSignatureBytes;
constexpr int trailerHeaderCrcAt = trailerVersionAt + 1;
constexpr unsigned char trailerVersion = 1;

inline long trailerBytes(long files) { return trailerFixedBytes + trailerFileBytes * files; }

// What every trailer starts with, whatever its version.
const RecordKind& trailerRecordKind();

// Appends the trailer to out.
void writeTrailer(ByteWriter& out, uint32_t headerCrc, const std::vector<FileCheck>& files);

struct Trailer {
  enum Status {
    none,       // no trailer: an archive of the plain format (never when required)
    valid,      // read and checked
    truncated,  // a trailer whose end was cut off
    damaged,    // a trailer whose bytes do not match its checksum
    appended,   // a trailer followed by other bytes
    newer,      // a trailer that checks, of a version this one does not know
  } status = none;
  long start = 0;  // where the trailer begins (the end of the coded stream)
  uint32_t headerCrc = 0;
  std::vector<FileCheck> files;
};

// Looks for the trailer at the end of an archive of fileSize bytes whose
// header ends at headerEnd and lists expectedFiles files. When the header
// says the archive carries checksums (required), finding none means the
// archive was cut or damaged, never that it is of the plain format.
Trailer readTrailer(Source& in, long fileSize, long headerEnd, long expectedFiles, bool required);

}  // namespace vemrik
