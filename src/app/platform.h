// The few operating-system services the front end needs beyond stdio:
// directory listing and creation, path resolution, the terminal test, files
// extracted under a temporary name and reached without following links, and
// clean-up on an interrupt.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace vemrik::cli {

// The names of the entries of a directory, "." and ".." left out, sorted by
// byte value so that archives of the same tree come out the same everywhere.
// False (errno set) if the directory cannot be read.
bool listDirectory(const char* path, std::vector<std::string>& names);

// Creates one directory; true exactly when it was created.
bool makeDirectory(const char* path);

// The absolute path with every ".", ".." and symbolic link resolved; empty if
// path does not exist.
std::string resolvedPath(const char* path);

// True if the stream is a terminal, where a counter can be redrawn in place.
bool isTerminal(FILE* f);

// A file being extracted: written under a temporary name in its directory and
// moved to its name only when complete, never replacing anything.
class OutputFile {
  int dir = -1;
  std::string tmp;
  std::string name;
  FILE* f = nullptr;

 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile() { discard(); }

  // Creates the temporary file for name in directory dirfd (taken over).
  // False (errno set) if it cannot be created.
  bool create(int dirfd, const std::string& leaf);
  FILE* stream() const { return f; }
  // Sets the permission bits (set-uid and set-gid dropped) and times.
  void setAttributes(unsigned mode, long long mtime, unsigned nanos);
  // Which of a stored mode's bits extraction restores: as root all of them
  // (set-uid and set-gid aside), otherwise those the umask lets through, as
  // a file created by this user would get.
  static unsigned restoredModeBits();
  // Closes and moves the file to its name; false (errno set) if any write
  // failed or the name has been taken meanwhile.
  bool commit();
  // Removes the temporary file, if any.
  void discard();
};

// How a stored name's directories are reached below the extraction directory.
enum class Reach { ok, missing, link, failed };

// Opens the directories of the stored name rel one by one below the
// directory dir, never through a symbolic link; with create, makes the
// missing ones, calling made(path) for each (path as dir + the part of rel).
// On ok, *dirfd is the file's directory and *leaf its last component.
Reach reachParent(const std::string& dir, const std::string& rel, bool create, int* dirfd, std::string* leaf,
                  const std::function<void(const std::string&)>& made);

// Opens an existing file leaf in dirfd for reading without following a link;
// null (errno set) otherwise.
FILE* openExisting(int dirfd, const std::string& leaf);

// Removes the partial outputs of the run when it is interrupted: the handler
// for SIGINT, SIGTERM and SIGHUP removes them and then ends the process by
// the same signal.
void installInterruptCleanup();
// The partial archive to remove on an interrupt (null: none).
void setPartialArchive(const char* path);

}  // namespace vemrik::cli
