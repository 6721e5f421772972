// SPDX-License-Identifier: GPL-3.0-or-later
// The shape of the models that are one context map and the class that gives
// it its contexts at every byte boundary: a model of that shape is declared
// by its contexts class, the map's room for contexts and which of the
// level's sizes is its map's.
#pragma once

#include <type_traits>

#include "core/contextmap.h"
#include "core/primitives.h"
#include "core/stream.h"
#include "core/levels.h"
#include "models/resources.h"

namespace vemrik {

// Contexts has update(stream, map, ...) and is made from the run's memory
// account where it keeps tables of its own.
template <class Contexts, int Room, int LevelSizes::*Bytes>
class MapModel {
  ContextMap cm;
  Contexts cx;

  static Contexts made(MemoryAccount& mem) {
    if constexpr (std::is_constructible_v<Contexts, MemoryAccount&>)
      return Contexts(mem);
    else
      return Contexts();
  }

 public:
  explicit MapModel(const Resources& r)
      : cm(r.mem, r.rnd, r.sizes().*Bytes, Room, r.kernel), cx(made(r.mem)) {}

  // Adds 6 inputs per context to m; the contexts change at byte boundaries
  // only, where update() also takes what else the model needs.
  template <class Inputs, class... Extra>
  void mix(const Stream& s, Inputs& m, Extra... extra) {
    if (s.bpos == 0) setContexts(s, extra...);
    cm.mix(s, m);
  }

  // mix in two steps, for a model whose contexts need nothing else of the
  // bit: the contexts at a byte boundary, taken before the models before it
  // run, so that their buckets are on the way while those models work; then
  // the inputs, at every bit.
  template <class... Extra>
  void setContexts(const Stream& s, Extra... extra) {
    cx.update(s, cm, extra...);
  }
  template <class Inputs>
  void mixContexts(const Stream& s, Inputs& m) {
    cm.mix(s, m);
  }
};

}  // namespace vemrik
