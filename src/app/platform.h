// The few operating-system services the front end needs beyond stdio:
// directory test, listing and creation, path resolution, terminal test, and
// exclusive creation of a file.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace vemrik::cli {

// True if path names an existing directory. With followLink false a symbolic
// link is never taken for a directory, so walks cannot loop.
bool isDirectory(const char* path, bool followLink);

// True if path names a regular file (links followed).
bool isRegularFile(const char* path);

// The names of the entries of a directory, "." and ".." left out, sorted by
// byte value so that archives of the same tree come out the same everywhere.
// Empty if the directory cannot be read.
std::vector<std::string> listDirectory(const char* path);

// Creates one directory; true exactly when it was created.
bool makeDirectory(const char* path);

// The absolute path with every ".", ".." and symbolic link resolved; empty if
// path does not exist.
std::string resolvedPath(const char* path);

// True if the stream is a terminal, where a counter can be redrawn in place.
bool isTerminal(FILE* f);

// Opens path for binary writing only if it does not exist yet; never follows a
// symbolic link at the last component. Null (errno set) otherwise.
FILE* createExclusive(const char* path);

}  // namespace vemrik::cli
