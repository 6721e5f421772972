// The executable-code model: contexts shaped for x86 machine code. Not knowing
// where instructions begin, it assumes in turn that the opcode lies 1 to 12
// bytes back, and combines that byte with the prefixes before it and the
// mode and register-or-memory fields of the byte after it.
#pragma once

#include "core/mixer.h"
#include "core/primitives.h"

// 1 for 0x0F, 2 for 0x66, 3 for 0x67, 0 for any other byte.
inline int prefixCode(int c) { return c == 0x0f ? 1 : c == 0x66 ? 2 : c == 0x67 ? 3 : 0; }

// The context for an opcode at buf(i + 1): bits 0-1 and 2-3 the prefix codes
// of buf(i + 2) and buf(i + 3), bits 4-11 the opcode, bits 12-19 buf(i)
// without its middle three bits (0 for i = 0, where no byte follows the
// opcode yet), bits 20-27 x.
inline int execxt(int i, int x) {
  const int modrm = i ? buf(i) & 0xc7 : 0;
  return prefixCode(buf(i + 2)) | prefixCode(buf(i + 3)) << 2 | buf(i + 1) << 4 | modrm << 12 | x << 20;
}

// At a byte boundary: gives the map (anything with set(U32)) the twelve
// contexts execxt(0..11, x), x being the last byte for the opcodes 6 or more
// bytes back and 0 for the nearer ones.
template <class Map>
void setExeContexts(Map& cm) {
  for (int i = 0; i < 12; ++i) cm.set(U32(execxt(i, i >= 5 ? buf(1) : 0)));
}

// Adds the executable-code model's 72 inputs to m; called only inside
// executable segments.
void exeModel(Mixer& m);
