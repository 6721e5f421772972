// Coder construction: the first four stream bytes when decoding, and the
// learning-rate table of the adaptive maps.
#include "coder/encoder.h"

Encoder::Encoder(Mode m, FILE* f) : mode(m), archive(f) {
  if (level > 0 && mode == DECOMPRESS) {
    // A short stream is not an error yet: the decoder legitimately reads up to
    // three bytes past the end, and an archive of empty files decodes nothing.
    for (int i = 0; i < 4; ++i) {
      const int c = getc_unlocked(archive);
      if (c == EOF) ++pastEnd;
      x = (x << 8) + U32(c & 255);
    }
  }
  for (int i = 0; i < 1024; ++i) dt[i] = 16384 / (i + i + 3);
}
