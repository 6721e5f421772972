// SPDX-License-Identifier: GPL-3.0-or-later
// The weight-set contexts of the general branch.
#include "models/modelset.h"

namespace vemrik {

void generalSetContexts(int cx[7], int cc, int bp, U32 last4, int n, int lm, bool exe) {
  const int c1 = int(last4 & 255), c2 = int(last4 >> 8 & 255), c3 = int(last4 >> 16 & 255);
  const int o = n > 2 ? n - 2 : 0;
  cx[0] = c1 + 8;
  cx[1] = cc;
  cx[2] = o + 8 * (c1 >> 5) + 64 * (c1 == c2) + 128 * exe;
  cx[3] = c2;
  cx[4] = c3;
  cx[5] = lm;
  if (bp == 0) {
    cx[6] = (c1 & 0xf0) + 4 * (c2 >> 6) + 2 * int(last4 >> 31) + (c3 >> 7);
  } else {
    // The first two bits of the current byte; at bit 1 the top bit of c3
    // fills the second.
    const int h = (cc << (8 - bp)) + (bp == 1 ? c3 >> 1 : 0);
    cx[6] = (h & 0xc0) + 256 * (bp < 5 ? bp : 5) + 8 * (c2 >> 5) + (c1 >> 5);
  }
}

}  // namespace vemrik
