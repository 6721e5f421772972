// SPDX-License-Identifier: GPL-3.0-or-later
// The record model's detection of the record length.
#include "models/record.h"

namespace vemrik {


void RecordContexts::detect(const Stream& s, int c, int r) {
  if (r > 1 && cpos1[c] - cpos2[c] == r && cpos2[c] - cpos3[c] == r && cpos3[c] - cpos4[c] == r &&
      (r > 15 || (s.at(U32(s.pos - 5 * r - 1)) == c && s.at(U32(s.pos - 6 * r - 1)) == c))) {
    if (r == rlen1) {
      ++rcount1;
    } else if (r == rlen2) {
      ++rcount2;
    } else if (rcount1 > rcount2) {
      rlen2 = r;
      rcount2 = 1;
    } else {
      rlen1 = r;
      rcount1 = 1;
    }
  }
  // Adopting resets both counts, so at most one candidate wins per byte.
  if (rcount1 > 15 && rlen != rlen1) {
    rlen = rlen1;
    rcount1 = rcount2 = 0;
  }
  if (rcount2 > 15 && rlen != rlen2) {
    rlen = rlen2;
    rcount1 = rcount2 = 0;
  }
}

}  // namespace vemrik
