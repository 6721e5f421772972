// The run's indirect model, sized by level on its first call.
#include "models/indirect.h"

#include "core/contextmap.h"

void indirectModel(Mixer& m) {
  static ContextMap cm(0x10000 << level, 6);
  static IndirectContexts cx;
  if (bpos == 0) cx.update(cm);
  cm.mix(m);
}
