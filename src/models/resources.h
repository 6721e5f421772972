// SPDX-License-Identifier: GPL-3.0-or-later
// What a model is built from: the run's memory account, the run's random
// sequence (shared by every context map, drawn in coding order), the level
// that sizes the tables, and where to tell what a model recognises (such as
// an image's dimensions), and the kernel every mixer of the run computes
// with.
#pragma once

#include "core/mixer_kernels.h"
#include "core/primitives.h"
#include "core/levels.h"

namespace vemrik {

struct Resources {
  MemoryAccount& mem;
  Random& rnd;
  int level;
  Events& events;
  const MixerKernel& kernel;

  // What the level sets.
  const LevelSizes& sizes() const { return levelSizes[size_t(level)]; }
};

}  // namespace vemrik
