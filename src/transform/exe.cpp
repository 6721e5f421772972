// SPDX-License-Identifier: GPL-3.0-or-later
// The x86 address transform: the operand of every near call or jump within
// +-16 MiB becomes the absolute file offset of its target, so repeated calls to
// one function give repeated bytes. Works on 64 KiB pieces; the reader needs
// only a 5-byte window.
#include "transform/exe.h"

#include "core/endian.h"

namespace vemrik {

void encode_exe(U8* piece, int size, int offset, int begin) {
  // Backwards, so that the reader, going forwards, meets each rewrite with
  // every byte before it already restored.
  for (int i = size - 1; i >= 4; --i) {
    if (!exe::isCall(piece[i - 4]) || !exe::isNear(piece[i])) continue;
    const U32 operand = load32LE(&piece[i - 3]);
    store32LE(&piece[i - 3], exe::signExtend25(operand + U32(offset) + U32(begin) + U32(i) + 1));
  }
}

}  // namespace vemrik
