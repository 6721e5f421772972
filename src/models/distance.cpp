// The run's distance model, sized by level on its first call.
#include "models/distance.h"

#include "core/contextmap.h"

void distanceModel(Mixer& m) {
  static ContextMap cr(0x10000 << level, 3);
  static DistanceContexts cx;
  if (bpos == 0) cx.update(cr);
  cr.mix(m);
}
