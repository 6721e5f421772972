// The run's executable-code model, sized by level on its first call; its map
// keeps what it learnt from one executable segment to the next.
#include "models/exemodel.h"

#include "core/contextmap.h"

void exeModel(Mixer& m) {
  static ContextMap cm(65536 << level, 12);
  if (bpos == 0) setExeContexts(cm);
  cm.mix(m);
}
