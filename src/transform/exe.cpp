// SPDX-License-Identifier: GPL-3.0-or-later
// The x86 address transform: the operand of every near call or jump within
// +-16 MiB becomes the absolute file offset of its target, so repeated calls to
// one function give repeated bytes. Works on 64 KiB pieces; the reader needs
// only a 5-byte window.
#include "transform/exe.h"

namespace vemrik {
namespace {

void storeLittleEndian(U8* p, U32 a) {
  for (int k = 0; k < 4; ++k) p[k] = U8(a >> (8 * k));
}

}  // namespace

void encode_exe(U8* piece, int size, int offset, int begin) {
  // Backwards, so that the reader, going forwards, meets each rewrite with
  // every byte before it already restored.
  for (int i = size - 1; i >= 4; --i) {
    if (!exe::isCall(piece[i - 4]) || !exe::isNear(piece[i])) continue;
    const U32 operand = U32(piece[i - 3]) | U32(piece[i - 2]) << 8 | U32(piece[i - 1]) << 16 | U32(piece[i]) << 24;
    storeLittleEndian(&piece[i - 3], exe::signExtend25(operand + U32(offset) + U32(begin) + U32(i) + 1));
  }
}

}  // namespace vemrik
