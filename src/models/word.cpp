// The run's word model, sized by level on its first call. Inside a byte it only
// mixes: the contexts change at byte boundaries.
#include "models/word.h"

#include "core/contextmap.h"

void wordModel(Mixer& m) {
  // Room for 20 contexts, of which 19 are given.
  static ContextMap cm(0x100000 << level, 20);
  static WordContexts cx;
  if (bpos == 0) cx.update(cm);
  cm.mix(m);
}
