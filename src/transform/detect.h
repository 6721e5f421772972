// SPDX-License-Identifier: GPL-3.0-or-later
// File-type detection: where the current segment of a block ends and which
// type the next one has (baseline JPEG images and x86 code).
#pragma once

#include "core/bytes.h"
#include "core/primitives.h"
#include "transform/filetype.h"

namespace vemrik {

// Scans at most n bytes of in from its current offset; type is the type of
// the segment starting there. Returns the next segment's type, type itself if
// the segment runs to the end of the n bytes, or -1 if the input ended early.
// Leaves in at the end of the current segment.
int detect(MemoryAccount& mem, ByteReader& in, int n, Filetype type);

}  // namespace vemrik
