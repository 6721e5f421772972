// SPDX-License-Identifier: GPL-3.0-or-later
// The executable-code model: contexts shaped for x86 machine code. Not knowing
// where instructions begin, it assumes in turn that the opcode lies 1 to 12
// bytes back, and combines that byte with the prefixes before it and the
// mode and register-or-memory fields of the byte after it.
#pragma once

#include "core/primitives.h"
#include "core/stream.h"
#include "models/mapmodel.h"

namespace vemrik {

// 1 for 0x0F, 2 for 0x66, 3 for 0x67, 0 for any other byte.
inline int prefixCode(int c) { return c == 0x0f ? 1 : c == 0x66 ? 2 : c == 0x67 ? 3 : 0; }

// The context for an opcode at buf(i + 1): bits 0-1 and 2-3 the prefix codes
// of buf(i + 2) and buf(i + 3), bits 4-11 the opcode, bits 12-19 buf(i)
// without its middle three bits (0 for i = 0, where no byte follows the
// opcode yet), bits 20-27 x.
inline int execxt(const Stream& s, int i, int x) {
  const int modrm = i ? s.buf(i) & 0xc7 : 0;
  return prefixCode(s.buf(i + 2)) | prefixCode(s.buf(i + 3)) << 2 | s.buf(i + 1) << 4 | modrm << 12 | x << 20;
}

// The executable-code model's contexts; they hold no state of their own.
struct ExeContexts {
  // At a byte boundary: gives the map (anything with set(U32)) the twelve
  // contexts execxt(0..11, x), x being the last byte for the opcodes 6 or
  // more bytes back and 0 for the nearer ones.
  template <class Map>
  void update(const Stream& s, Map& cm) {
    for (int i = 0; i < 12; ++i) cm.set(U32(execxt(s, i, i >= 5 ? s.buf(1) : 0)));
  }
};

// 12 contexts: 72 inputs, only inside executable segments. Its map keeps
// what it learnt from one executable segment to the next.
using ExeModel = MapModel<ExeContexts, 12, &LevelSizes::exe>;

}  // namespace vemrik
