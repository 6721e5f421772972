// The run's single match model.
#include "models/match.h"

int matchModel(Mixer& m) {
  static MatchModel model(16 + level);
  return model.mix(m);
}
