// SPDX-License-Identifier: GPL-3.0-or-later
// Directory expansion: lists a file, or every file below a directory, depth
// first, in an archive writer or an update's updater, with stored names taken
// from index base of the path on.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "vemrik/vemrik.h"

namespace vemrik::cli {

// Where a walk lists what it finds: a new archive's writer, or the updater
// of a new version. A regular file is listed from its path, as stat found
// it; where it cannot be read, addFile throws Error with the system's code,
// which the walk reports before it goes on. The others are as the writer's.
class Listing {
 public:
  virtual ~Listing() = default;
  virtual Refusal addFile(const char* path, const char* storedName, const struct stat& st) = 0;
  virtual Refusal addSymbolicLink(const char* storedName, const char* target, const char* label,
                                  const Attributes& attributes) = 0;
  virtual Refusal addDirectory(const char* storedName, const char* label, const Attributes& attributes) = 0;
  virtual Refusal addHardLink(const char* storedName, int first, const char* label) = 0;
  virtual void setOwner(int entry, const Owner& owner) = 0;
  virtual int files() const = 0;
  // Whether every link, directory, hard link and owner is kept whatever
  // the tree holds, as an update's versions must come back exactly.
  virtual bool keepsEverything() const = 0;
};

// A new archive's listing: its writer reads every file now, for the order
// and the copies.
class WriterListing : public Listing {
  ArchiveWriter& writer_;

 public:
  explicit WriterListing(ArchiveWriter& writer) : writer_(writer) {}
  Refusal addFile(const char* path, const char* storedName, const struct stat& st) override;
  Refusal addSymbolicLink(const char* storedName, const char* target, const char* label,
                          const Attributes&) override {
    return writer_.addSymbolicLink(storedName, target, label);
  }
  Refusal addDirectory(const char* storedName, const char* label, const Attributes&) override {
    return writer_.addDirectory(storedName, label);
  }
  Refusal addHardLink(const char* storedName, int first, const char* label) override {
    return writer_.addHardLink(storedName, first, label);
  }
  void setOwner(int entry, const Owner& owner) override { writer_.setOwner(entry, owner); }
  int files() const override { return writer_.files(); }
  bool keepsEverything() const override { return false; }
};

// The permission bits and modification time stat gave.
Attributes attributesOf(const struct stat& st);

// What a walk has to report back to the driver.
struct WalkResult {
  int listed = 0;   // files listed
  int refused = 0;  // inputs that cannot be read or stored, each reported
  int leftOut = 0;  // links and special files left out, each reported
};

// A file listed: where to read it, its listed size, and the
// input (an index into the command line) whose walk found it.
// An entry that is no regular file (a block archive's link or directory)
// is not read again: its attributes are taken when it is found.
struct Listed {
  std::string path;
  int64_t size;
  int input;
  bool special = false;
  Attributes attributes = Attributes();
};

// What a block archive's walk finds, listed once every input is walked:
// its path, where its stored name begins, its input, what lstat said, a
// link's target, and whether a directory is empty.
struct Found {
  std::string path;
  int base;
  int input;
  struct stat st;
  std::string target;
  bool empty;
};

// What the walks of a block archive keep from one input to the next: what
// they found, and the owners' names looked up so far.
struct Keeping {
  std::vector<Found> found;
  std::map<uint32_t, std::string> users, groups;
};

// What one input's walk needs besides its path.
struct Walk {
  int base;        // where stored names begin in the path
  int input;       // which input this is, for Listed
  bool archiveKnown;  // the archive being written exists already:
  dev_t archiveDevice;  // then this file is never an input
  ino_t archiveInode;
  // For a block archive, which keeps links, directories and owners; null
  // for one stream.
  Keeping* keeping;
};

// For one stream, a symbolic link named on the command line is followed;
// links met inside a walk are archived by their content if they lead to
// files and never descended into. For a block archive (how.keeping) what
// is found waits in how.keeping for listFound. A path that does not exist lists nothing and reports
// nothing. What is listed is added to listed, in the writer's order. The
// archive being written is left out with a line, as its own input would
// grow while it is read.
WalkResult expand(Listing& listing, std::vector<Listed>& listed, const char* path, const Walk& how);

// Lists what the walks of a block archive found, in the order found. Where
// the listing keeps everything, or anything of it needs more than a block
// archive of plain files keeps (a symbolic link, a second hard link to a
// file, an empty directory, an owner other than the user archiving), every
// link is kept as a link, every
// directory, a second hard link as a link to the first, and every owner;
// otherwise only the regular files are listed, and the archive is as one
// without all that has always been. Returns the inputs refused, each said.
int listFound(Listing& listing, std::vector<Listed>& listed, Keeping& keeping);

}  // namespace vemrik::cli
