// SPDX-License-Identifier: GPL-3.0-or-later
// The 8-bit image model: recognises raw grey maps ("P5" headers with maximum
// grey value 255) and 8-bit bitmaps with a 1024-byte palette by their headers
// as the bytes stream past, and while such an image is coded predicts each
// pixel from its neighbours to the left, above, diagonally above and two rows
// up, mostly through averages and gradients of them.
#pragma once

#include "core/contextmap.h"
#include "core/directmap.h"
#include "core/primitives.h"
#include "core/stream.h"
#include "models/resources.h"

namespace vemrik {

class PgmModel {
  Events& events;
  int w = 0;         // row length of the current image; 0 when there is none
  int h = 0;         // height of the last image header read
  int eoi = 0;       // the image is active while pos <= eoi
  int pgm = 0;       // where the grey-map header scan starts; 0 before any header start
  int pgmPtr = 0;    // header numbers read so far, 0..3
  int pgmHdr[3] = {};  // width, height and maximum grey value
  int w1 = 0;        // width from the last 8-bit bitmap header
  int ibmp = 0;      // 1 while an 8-bit bitmap header has been seen and its image has not started
  // Where the next scan resumes, which is where the last one stopped: the
  // bytes before it have been read the same way at every boundary since the
  // last number, so reading them again would only cost time. inComment: the
  // scan stopped inside a comment whose line end is not coded yet.
  int scan = 0;
  bool inComment = false;
  DirectContextMap scm[7];
  ContextMap cm;

  // At a byte boundary: false when the bytes just completed start a grey-map
  // header, else runs the header scan and the bitmap tests.
  bool readHeaders(const Stream& s);
  // Returns true when the third number has just been read.
  bool scanHeader(const Stream& s);
  void setContexts(const Stream& s);

 public:
  explicit PgmModel(const Resources& r);

  // While an image is active adds 199 inputs to m (any sink with add()) and
  // returns the row length; otherwise adds nothing and returns 0. Called at
  // every bit.
  template <class Inputs>
  int mix(const Stream& s, Inputs& m);
};

template <class Inputs>
int PgmModel::mix(const Stream& s, Inputs& m) {
  if (s.bpos == 0 && !readHeaders(s)) return 0;
  if (s.pos > eoi) {
    w = 0;
    return 0;
  }
  if (s.bpos == 0) setContexts(s);
  for (DirectContextMap& d : scm) m.add(d.input(s));
  cm.mix1(m, s.c0, s.bpos, s.buf(1), s.y);
  return w;
}

}  // namespace vemrik
