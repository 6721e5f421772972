// Directory expansion: lists a file, or every file below a directory, depth
// first, with stored names taken from index base of the path on.
#pragma once

#include "core/primitives.h"

// Returns the number of files listed for path (0 if none). A symbolic link
// named on the command line is followed; links met inside a walk are archived
// by their content if they lead to files and never descended into.
int expand(String& header, String& names, const char* path, int base);
