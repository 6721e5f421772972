// SPDX-License-Identifier: GPL-3.0-or-later
// Reading one version of an archive that grows by updates: its entries, in
// the order their data lies in the parts, and each file's bytes gathered
// from the segments its extents name; and the test of every version.
//
// Each part is read by a reader of its own, from its first segment on: a
// segment behind the reader's place starts the part again, so the entries
// come in the order of their main segments, and a file's other extents are
// gathered first. A file whose extents lie in order in its main segment
// takes that segment in one pass.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "archive/versions.h"
#include "vemrik/vemrik.h"

namespace vemrik {

class VersionReader {
  struct Cursor {
    std::unique_ptr<WindowSource> window;
    std::unique_ptr<ArchiveReader> reader;
    int next = 0;
  };
  class Quiet;
  MemoryAccount& mem;
  Events& events;
  Source& archive;
  ReaderOptions options;
  std::unique_ptr<Quiet> quiet;
  VersionSet set;
  std::vector<Cursor> cursors;  // per part
  std::vector<VersionEntry> list;  // the version taken, in reading order
  std::vector<int> links;          // per entry, the file a hard link links to, or -1
  int64_t done = 0;

  // Hands the bytes of extent x (length bytes from skip on within it) to
  // take, from its part's reader.
  void readSegment(uint32_t segment, const std::function<void(const char*, size_t)>& take);
  ArchiveReader& partAt(int part, int index);

 public:
  // The versions of archive, which ends at end (after its last commit, or
  // at its first part's trailer). Throws Error as a reader does.
  VersionReader(MemoryAccount& mem, Events& events, Source& archive, int64_t end, bool versioned, bool interrupted,
                const ReaderOptions& options);
  ~VersionReader();
  const std::vector<VersionInfo>& versions() const { return set.infos; }
  bool interrupted() const { return set.interrupted; }
  const VersionSet& all() const { return set; }
  // Takes version number (0: the last) for the entries. Throws Error
  // (usage) for a number the archive does not have.
  void take(int number);
  const std::vector<VersionEntry>& entries() const { return list; }
  // The place in entries() of the file a hard link at entry links to, or -1.
  int linkedFile(int entry) const { return links[size_t(entry)]; }
  // Hands entry's bytes to take and returns their CRC-32; throws Error
  // (damaged) where they do not match the entry's.
  uint32_t read(int entry, const std::function<void(const char*, size_t)>& take);
  // Decodes every part once and checks every version's files.
  void checkEvery();
};

// The versions of the block archive reader reads, taken from it (which is
// spent then). Throws Error (usage) for a single-stream archive, else as
// the reader's entries() does.
std::unique_ptr<VersionReader> versionsOf(ArchiveReader& reader);

}  // namespace vemrik
