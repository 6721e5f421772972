// SPDX-License-Identifier: GPL-3.0-or-later
// The order in which an archive lists its files, chosen for ratio: the
// models learn from what came before, so files alike go side by side and
// identical files one right after the other, where even a short history
// still holds the first copy. The order depends on the stored names, sizes
// and contents only, never on the order the files were listed in.
#pragma once

#include <cstdint>
#include <vector>

#include "archive/sha256.h"

namespace vemrik {

// What the order knows of a listed file besides its name and size.
struct Sketch {
  char kind[12] = {};  // see kindOf
  Digest digest = {};
  bool read = false;  // digest and kind come from the contents
};

// A file's kind: its extension, lower case, when its name has a short one;
// otherwise what its first bytes show (an executable, gzip data, a script,
// text or other data), or nothing when they are not known.
void kindOf(const char* storedName, const unsigned char* head, size_t n, bool known, char (&kind)[12]);

// The files, each given by its stored name, size and sketch, as the
// archive lists them: indices into the arguments.
std::vector<int> orderForRatio(const std::vector<const char*>& names, const std::vector<int64_t>& sizes,
                               const std::vector<Sketch>& sketches);

}  // namespace vemrik
