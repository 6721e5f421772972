// SPDX-License-Identifier: GPL-3.0-or-later
// The order in which an archive lists its files, chosen for ratio: by name,
// which keeps a directory's files and a package's directories together, and
// every file identical to an earlier one right after the first of them,
// where even the shortest history still holds it. Grouping the files by
// kind (extension, or what the first bytes show) gained too little beside
// it, and lost elsewhere (doc/performance.md, "File order"). The order
// depends on the stored names, sizes and contents only, never on the order
// the files were listed in.
#pragma once

#include <cstdint>
#include <vector>

#include "archive/sha256.h"
#include "vemrik/vemrik.h"

namespace vemrik {

// What the order knows of a listed file besides its name and size.
struct Sketch {
  Digest digest = {};
  bool read = false;  // the digest comes from the contents
};

// The digest of a listed file's contents, read through once.
Sketch sketchOf(Source& contents);

// The files, each given by its stored name, size and sketch, as the
// archive lists them: indices into the arguments.
std::vector<int> orderForRatio(const std::vector<const char*>& names, const std::vector<int64_t>& sizes,
                               const std::vector<Sketch>& sketches);

}  // namespace vemrik
