// Stream-state update after every coded bit. The models are not attached yet,
// so every bit is predicted at one half.
#include "coder/predictor.h"

#include "core/primitives.h"

void Predictor::update() {
  c0 += c0 + y;
  if (c0 >= 256) {
    buf[U32(pos)] = U8(c0);
    ++pos;
    c4 = (c4 << 8) + U32(c0) - 256;
    c0 = 1;
  }
  bpos = (bpos + 1) & 7;
}
