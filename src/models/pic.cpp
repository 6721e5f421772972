// The run's 1-bit image model, created on its first call.
#include "models/pic.h"

void picModel(Mixer& m) {
  static PicModel pic;
  pic.mix(m);
}
