// The run's record model, sized by level on its first call, and its
// detection of the record length. Inside a byte it only mixes its four maps.
#include "models/record.h"

#include "core/contextmap.h"

void RecordContexts::detect(int c, int r) {
  if (r > 1 && cpos1[c] - cpos2[c] == r && cpos2[c] - cpos3[c] == r && cpos3[c] - cpos4[c] == r &&
      (r > 15 || (buf[U32(pos - 5 * r - 1)] == c && buf[U32(pos - 6 * r - 1)] == c))) {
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

void recordModel(Mixer& m) {
  static ContextMap cm(32768, 3), cn(16384, 3), co(65536, 3), cp(65536 << level, 3);
  static RecordContexts cx;
  if (bpos == 0) cx.update(cm, cn, co, cp);
  cm.mix(m);
  cn.mix(m);
  co.mix(m);
  cp.mix(m);
}
