// SPDX-License-Identifier: GPL-3.0-or-later
// The 24-bit image model: recognises 24-bit Windows bitmaps (54-byte header)
// and little-endian uncompressed TIFF images (3 samples, or grey with 1) by
// their headers as the bytes stream past, and while such an image is coded
// predicts each byte from the same colour of its neighbours: one pixel to the
// left, above, diagonally above, and linear predictions from them.
#pragma once

#include "core/contextmap.h"
#include "core/directmap.h"
#include "core/primitives.h"
#include "core/stream.h"
#include "models/resources.h"

namespace vemrik {

class BmpModel {
  Events& events;
  int w = 0;     // row length of the current image in bytes; 0 when there is none
  int eoi = 0;   // the image is active while pos <= eoi
  int tiff = 0;  // pos just after the last TIFF signature while its directory is awaited
  DirectContextMap scm[9];
  ContextMap cm;

  // At a byte boundary: the BMP and TIFF header tests.
  void readHeaders(const Stream& s);
  void readTiffDirectory(const Stream& s);
  void setContexts(const Stream& s);

 public:
  explicit BmpModel(const Resources& r);

  // While an image is active adds 69 inputs to m (any sink with add()) and
  // returns the row length; otherwise adds nothing and returns 0. Called at
  // every bit.
  template <class Inputs>
  int mix(const Stream& s, Inputs& m);
};

template <class Inputs>
int BmpModel::mix(const Stream& s, Inputs& m) {
  if (s.bpos == 0) readHeaders(s);
  if (s.pos > eoi) {
    w = 0;
    return 0;
  }
  if (s.bpos == 0) setContexts(s);
  for (DirectContextMap& d : scm) m.add(d.input(s));
  for (const DirectContextMap& d : scm) d.prefetchNext(s);
  cm.mix1(m, s.c0, s.bpos, s.buf(1), s.y);
  return w;
}

}  // namespace vemrik
