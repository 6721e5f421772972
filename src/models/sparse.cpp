// The run's sparse model, sized by level on its first call.
#include "models/sparse.h"

#include "core/contextmap.h"

int charClass(int c) {
  if ((c & 1) == 0) return 0;
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return 1;
  if ((c >= 0x21 && c <= 0x2f) || (c >= 0x3a && c <= 0x40) || (c >= 0x5b && c <= 0x60) ||
      (c >= 0x7b && c <= 0x7e))
    return 2;
  if (c == 0x09 || c == 0x0b || c == 0x0d) return 3;
  return 4;
}

void sparseModel(Mixer& m, int matchLog, int order) {
  // Room for 48 contexts, of which 40 are given.
  static ContextMap cm(0x20000 << level, 48);
  static SparseContexts cx;
  if (bpos == 0) cx.update(cm, matchLog, order);
  cm.mix(m);
}
