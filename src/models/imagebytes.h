// SPDX-License-Identifier: GPL-3.0-or-later
// Byte access shared by the image models: little-endian header fields at
// absolute positions of the history, and neighbouring pixels at offsets that
// come from header data and so may be any 32-bit value.
#pragma once

#include "core/primitives.h"
#include "core/stream.h"

namespace vemrik {

inline U32 le16(const Stream& s, U32 k) { return U32(s.at(k)) | U32(s.at(k + 1)) << 8; }

inline U32 le32(const Stream& s, U32 k) {
  return U32(s.at(k)) | U32(s.at(k + 1)) << 8 | U32(s.at(k + 2)) << 16 | U32(s.at(k + 3)) << 24;
}

// The i-th most recent byte, like Stream::buf, for any i: a row length read
// from a header may be negative or huge, and the offset wraps in the ring.
inline int back(const Stream& s, U32 i) { return s.at(U32(s.pos) - i); }

}  // namespace vemrik
