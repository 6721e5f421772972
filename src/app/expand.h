// SPDX-License-Identifier: GPL-3.0-or-later
// Directory expansion: lists a file, or every file below a directory, depth
// first, in an archive writer, with stored names taken from index base of the
// path on.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "vemrik/vemrik.h"

namespace vemrik::cli {

// What a walk has to report back to the driver.
struct WalkResult {
  int listed = 0;   // files listed
  int refused = 0;  // inputs that cannot be read or stored, each reported
  int leftOut = 0;  // links and special files left out, each reported
};

// A file listed in the writer: where to read it, its listed size, and the
// input (an index into the command line) whose walk found it.
struct Listed {
  std::string path;
  int64_t size;
  int input;
};

// What one input's walk needs besides its path.
struct Walk {
  int base;        // where stored names begin in the path
  int input;       // which input this is, for Listed
  bool archiveKnown;  // the archive being written exists already:
  dev_t archiveDevice;  // then this file is never an input
  ino_t archiveInode;
};

// A symbolic link named on the command line is followed; links met inside a
// walk are archived by their content if they lead to files and never
// descended into. A path that does not exist lists nothing and reports
// nothing. What is listed is added to listed, in the writer's order. The
// archive being written is left out with a line, as its own input would
// grow while it is read.
WalkResult expand(ArchiveWriter& writer, std::vector<Listed>& listed, const char* path, const Walk& how);

}  // namespace vemrik::cli
