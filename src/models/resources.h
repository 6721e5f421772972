// What a model is built from: the run's memory account, the run's random
// sequence (shared by every context map, drawn in coding order) and the level
// that sizes the tables.
#pragma once

#include "core/primitives.h"

namespace vemrik {

struct Resources {
  MemoryAccount& mem;
  Random& rnd;
  int level;
};

}  // namespace vemrik
