// SPDX-License-Identifier: GPL-3.0-or-later
// Reading one version of an archive that grows by updates: its entries, in
// the order their data lies in the parts, and each file's bytes gathered
// from the segments its extents name; and the test of every version.
//
// Each part is read by a reader of its own, from its first segment on. The
// entries come in the order of the first segment each takes, so that the
// reader of the first part, which holds most of the data, goes through it
// once; a segment that an entry still to come takes (an identical file, a
// file of another part's segments) is kept in memory as the reader passes
// it, within a limit, beyond which the part is read again from its start.
// A file's other extents are gathered first, and a file whose extents lie
// in order in its main segment takes that segment in one pass.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "archive/versions.h"
#include "vemrik/vemrik.h"

namespace vemrik {

class VersionReader {
  // A part's reader counts in an account of its own within the run's,
  // which takes the choice of pages for that part alone.
  struct Cursor {
    std::unique_ptr<WindowSource> window;
    std::unique_ptr<MemoryAccount> account;
    std::unique_ptr<ArchiveReader> reader;
    int next = 0;
  };
  void open(Cursor& c, int64_t begin, int64_t end);
  class Quiet;
  MemoryAccount& mem;
  Events& events;
  Source& archive;
  ReaderOptions options;
  std::unique_ptr<Quiet> quiet;
  VersionSet set;
  std::vector<Cursor> cursors;  // per part
  // Segments passed by a part's reader that entries still to come take,
  // kept while they fit in cacheLimit bytes, and how many entries take
  // each segment yet.
  std::map<uint32_t, std::string> cache;
  int64_t cached = 0;
  std::vector<int> uses;
  std::vector<VersionEntry> list;  // the version taken, in reading order
  std::vector<int> links;          // per entry, the file a hard link links to, or -1
  int64_t done = 0;

  // Hands the bytes of extent x (length bytes from skip on within it) to
  // take, from its part's reader.
  void readSegment(uint32_t segment, const std::function<void(const char*, size_t)>& take);
  ArchiveReader& partAt(int part, int index);
  // What a test or a reader says of a later version that does not check.
  std::string damagedAfterText() const;
  // A segment kept, counted in the run's memory, and one let go.
  std::string& keep(uint32_t segment);
  void drop(std::map<uint32_t, std::string>::iterator it);

 public:
  // The versions of archive, which ends where end says (after its last
  // commit, or at its first part's trailer); a damaged later version is
  // noted. Throws Error as a reader does.
  // An update's reader keeps the fragments' digests for takeFragments.
  VersionReader(MemoryAccount& mem, Events& events, Source& archive, const ArchiveEnd& end,
                const ReaderOptions& options, bool forUpdate);
  ~VersionReader();
  const std::vector<VersionInfo>& versions() const { return set.infos; }
  bool interrupted() const { return set.interrupted; }
  bool damagedAfter() const { return set.damagedAfter; }
  const VersionSet& all() const { return set; }
  std::vector<Fragment> takeFragments() { return set.takeFragments(); }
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
// Tells writer about the bytes the file it listed last will take in the
// blocks, as its add would from the file's contents.
void expectInBlocks(ArchiveWriter& writer, int64_t bytes);

}  // namespace vemrik
