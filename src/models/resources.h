// What a model is built from: the run's memory account, the run's random
// sequence (shared by every context map, drawn in coding order), the level
// that sizes the tables, and where to tell what a model recognises (such as
// an image's dimensions), and how many threads may model one bit together.
#pragma once

#include "core/primitives.h"

namespace vemrik {

struct Resources {
  MemoryAccount& mem;
  Random& rnd;
  int level;
  Events& events;
  int threads = 1;     // threads that model together
  bool steady = false;  // keep them together on every bit, paid for or not (for tests and measurements)
};

}  // namespace vemrik
