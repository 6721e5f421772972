// SPDX-License-Identifier: GPL-3.0-or-later
// What each level sets, in one place, for the models and the archive alike:
// the history of coded bytes, the blocks a file is segmented in, a block
// archive's blocks and what the models of one take, and the size of every
// table that grows with the level. Each doubles from one level to the next,
// but for a block archive's blocks below level 5 and the models' memory.
#pragma once

#include <array>
#include <cstdint>

namespace vemrik {

struct LevelSizes {
  int history;     // bytes of the history of coded bytes
  int64_t block;   // most bytes of a file segmented and proved at once
  // A block archive's blocks when no size is asked for: larger from level
  // 4 on, whose models learn for longer and so lose more to a cut
  // (doc/performance.md, "Block sizes").
  int64_t archiveBlock;
  // The smallest those blocks get for an input too small to fill a
  // machine's processors with them: below 2 MiB a cut costs more than the
  // processors gain, and levels 7-9 keep a quarter of their blocks, whose
  // large tables take long to fill (doc/performance.md, "Block sizes").
  int64_t archiveBlockLeast;
  // MiB that one coded stream's models and history take, as the memory
  // figure of a run counts them: what a block archive plans its blocks in
  // flight by.
  int64_t engineMiB;
  int orders;      // bytes of the order-n model's context map
  int runs;        // bytes of each of its three run maps
  int match;       // entries of the match model's table
  int jpeg;        // elements of the JPEG model's context table
  int image;       // bytes of each image model's context map
  int sparse;      // bytes of the context maps of the sparse,
  int distance;    //   distance,
  int record;      //   record (the one at the position in the record),
  int word;        //   word,
  int indirect;    //   indirect
  int exe;         //   and executable-code models
  int dmc;         // nodes of the dynamic Markov graph
};

// Levels 0 to 9 (level 0 only stores, but keeps a history as every level).
inline constexpr std::array<LevelSizes, 10> levelSizes = [] {
  constexpr int64_t engineMiB[10] = {1, 40, 47, 61, 134, 234, 434, 834, 1634, 3234};
  std::array<LevelSizes, 10> t{};
  for (int level = 0; level < 10; ++level) {
    LevelSizes& z = t[size_t(level)];
    z.history = 1 << (19 + level);
    z.block = int64_t(1) << (22 + level);
    z.archiveBlock = int64_t(1) << (22 + (level >= 4) + (level > 6 ? level - 6 : 0));
    z.archiveBlockLeast = z.archiveBlock / 4 > (int64_t(2) << 20) ? z.archiveBlock / 4 : int64_t(2) << 20;
    z.engineMiB = engineMiB[level];
    z.orders = 1 << (21 + level);
    z.runs = 1 << (16 + level);
    z.match = 1 << (16 + level);
    z.jpeg = 1 << (16 + level);
    z.image = 1 << (18 + level);
    z.sparse = 1 << (17 + level);
    z.distance = 1 << (16 + level);
    z.record = 1 << (16 + level);
    z.word = 1 << (20 + level);
    z.indirect = 1 << (16 + level);
    z.exe = 1 << (16 + level);
    z.dmc = 1 << (17 + level);
  }
  return t;
}();

}  // namespace vemrik
