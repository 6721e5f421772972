// The x86 address transform: the operand of every near call or jump within
// +-16 MiB becomes the absolute file offset of its target, so repeated calls to
// one function give repeated bytes. Works on 64 KiB pieces; the decoder needs
// only a 5-byte window.
#include "transform/exe.h"

#include "coder/encoder.h"

namespace {

const int PIECE = 65536;

void putU32(FILE* out, U32 x) {
  for (int shift = 24; shift >= 0; shift -= 8) putc_unlocked(int(x >> shift & 255), out);
}

U32 getU32(Encoder& en) {
  U32 x = 0;
  // An end of input reads as -1, which fills its byte with ones.
  for (int i = 0; i < 4; ++i) x = x << 8 | U32(en.decompress());
  return x;
}

bool isCall(U8 opcode) { return (opcode & 0xFE) == 0xE8; }
bool isNear(U8 top) { return top == 0x00 || top == 0xFF; }

// Operands are 25-bit signed values; the top byte repeats their sign.
U32 signExtend25(U32 a) { return U32(int32_t(a << 7) >> 7); }

void storeLittleEndian(U8* p, U32 a) {
  for (int k = 0; k < 4; ++k) p[k] = U8(a >> (8 * k));
}

}  // namespace

void encode_exe(FILE* in, FILE* out, int len, int begin) {
  Array<U8> piece(PIECE);
  putU32(out, U32(len));
  putU32(out, U32(begin));
  for (int offset = 0; offset < len; offset += PIECE) {
    const int size = len - offset < PIECE ? len - offset : PIECE;
    if (int(fread(piece.data(), 1, size_t(size), in)) != size) quit("encode_exe read error");
    // Backwards, so that the decoder, going forwards, meets each rewrite with
    // every byte before it already restored.
    for (int i = size - 1; i >= 4; --i) {
      if (!isCall(piece[i - 4]) || !isNear(piece[i])) continue;
      const U32 operand = U32(piece[i - 3]) | U32(piece[i - 2]) << 8 | U32(piece[i - 1]) << 16 | U32(piece[i]) << 24;
      storeLittleEndian(&piece[i - 3], signExtend25(operand + U32(offset) + U32(begin) + U32(i) + 1));
    }
    fwrite(piece.data(), 1, size_t(size), out);
  }
}

int decode_exe(Encoder& en, int frameLen) {
  static int offset = 0, q = 0, size = 0, begin = 0;
  static U8 c[5];  // c[0] newest; c[q-1] is the next byte to return

  while (offset == size && q == 0) {
    offset = 0;
    size = int(getU32(en));
    begin = int(getU32(en));
    if (en.getMode() == DECOMPRESS && size != frameLen) {
      // Forget the bad header, so the decoder is not left inside a segment.
      size = 0;
      quit("archive damaged: executable segment header does not match its frame");
    }
    // Only a damaged stream has a negative size. There is nothing to return;
    // give the last byte again and take the next call as a new segment.
    if (size < 0) {
      size = 0;
      return c[0];
    }
  }
  while (offset < size && q < 5) {
    c[4] = c[3];
    c[3] = c[2];
    c[2] = c[1];
    c[1] = c[0];
    c[0] = U8(en.decompress());
    ++q;
    ++offset;
  }
  // The window ends at offset - 1; it must not straddle two pieces.
  if (q == 5 && isCall(c[4]) && isNear(c[0]) && (((offset - 1) ^ (offset - 5)) & 0xFFFF0000) == 0) {
    const U32 a = U32(c[3]) | U32(c[2]) << 8 | U32(c[1]) << 16 | U32(c[0]) << 24;
    const U32 target = signExtend25(a - U32(offset) - U32(begin));
    c[3] = U8(target);
    c[2] = U8(target >> 8);
    c[1] = U8(target >> 16);
    c[0] = U8(target >> 24);
  }
  return c[--q];
}
