// SPDX-License-Identifier: GPL-3.0-or-later
// Versions of a block archive that grows by updates.
//
// An update appends, after the archive's end: a part (a block archive of
// its own, header to trailer, whose files are the new data's segments),
// unless there is no new data; the version record; and last the commit,
// which makes the version count. A segment is a run of a file's fragments
// (archive/fragments.h) not stored before, usually the whole file; every
// segment of every part has a number, the archive's first part (the
// archive as ArchiveWriter made it) numbering its files first.
//
// The commit is a trailer of version 2, of 44 bytes: FF FF FF "VMCK" 02,
// then (little-endian) the version's number (4), its record's length (4)
// and CRC-32 (4), the archive's end before the update (8: the previous
// version's commit's end, or the first part's), the date (8, seconds since
// 1970), and as every record its length (4) and CRC-32 (4). A reader of
// archives of one version finds it where it looks for the trailer and says
// the archive is made by a newer version. The record ends where the commit
// begins.
//
// The version record: "VMVR", a version byte (1), then varints: the
// version's number and date; whether it has a part, and if so where the
// part begins and ends and its segments, each as its count of fragments
// and per fragment its length and SHA-256 (32 bytes); the segments of the
// first part whose fragments it finds (their count, then each its number
// and its fragments as above), which an archive made at once lists none
// of; the owners, each its
// user and group numbers and the lengths and bytes of its user and group
// names; the entries of the version before that this one no longer has,
// as their places in that version's list (the first, then each less the
// one before less 1); and the entries it has anew or changed, in the order
// of their names, each: the length of the start its name shares with the
// name before, the length and bytes of the rest of it, its kind (0 a
// file, 1 a symbolic link, 2 a directory, 3 a hard link), mode, time
// (zig-zag) and nanoseconds, its owner's place plus 1 (or 0), then for a
// file its size, CRC-32 and extents (their count, then each a segment's
// number, where in the segment it begins and its length), for a link its
// target, for a hard link the name of the file it links to (each a length
// and bytes). A version's list is the one before without what it no longer
// has and with what it has anew, in the order of the names.
//
// An update cut off leaves bytes after the last commit that no commit
// points to: a reader finds the last commit that checks, searching back
// from the end, or the first part's trailer, searching forward, and the
// next update writes after those bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "archive/sha256.h"
#include "vemrik/vemrik.h"

namespace vemrik {

struct Extent {
  uint32_t segment;
  int64_t at;
  int64_t length;
};

struct VersionEntry {
  std::string name;
  EntryKind kind = EntryKind::file;
  Attributes attributes;
  int owner = -1;  // in the owners of its version's record, or -1
  Owner ownerValue;
  int64_t size = 0;
  uint32_t crc = 0;
  std::vector<Extent> extents;
  std::string target;  // a link's target, or a hard link's file
};

bool sameEntry(const VersionEntry& a, const VersionEntry& b);

inline bool sameOwner(const Owner& a, const Owner& b) {
  return a.uid == b.uid && a.gid == b.gid && a.user == b.user && a.group == b.group;
}

// A stored fragment: its digest, segment, and where in it it lies (a
// segment, as a file, is less than 2 GiB). In memory, 44 bytes a fragment.
struct Fragment {
  Digest digest;
  uint32_t segment;
  uint32_t at;
  uint32_t length;
};
static_assert(sizeof(Fragment) == 44, "the index's stated size");

struct Segment {
  int part;
  int index;  // among the part's files
  int64_t size;
};

// A part: a block archive within the archive.
struct Part {
  int64_t begin = 0;
  int64_t end = 0;
  int firstSegment = 0;
  int segments = 0;
};

// Fragments in a segment, in order: their lengths and digests.
using FragmentList = std::vector<std::pair<uint32_t, Digest>>;

// What one commit and its record hold, as read.
struct VersionRecord {
  VersionInfo info;
  int64_t recordBegin = 0, commitBegin = 0, commitEnd = 0;
  int64_t previousEnd = 0;
  bool hasPart = false;
  Part part;
  std::vector<FragmentList> segmentFragments;
  // The fragments of segments of the first part, which an archive made at
  // once does not list: per segment its number and fragments.
  std::vector<std::pair<uint32_t, FragmentList>> indexed;
  std::vector<Owner> owners;
  std::vector<uint32_t> removed;
  std::vector<VersionEntry> added;
};

// Every version of an archive, read from its records without its data.
// The archive's first part ends at baseEnd; its files, as the header and
// table list them, make the list of version 1, where there are any.
class VersionSet {
 public:
  std::vector<VersionRecord> records;     // in the order made
  std::vector<VersionEntry> baseEntries;  // in the order of their names
  std::vector<int64_t> baseSizes;         // the first part's files', in its order
  int64_t baseEnd = 0;
  bool interrupted = false;
  bool damagedAfter = false;
  // Made by settle from the above:
  std::vector<Part> parts;
  std::vector<Segment> segments;
  std::vector<VersionInfo> infos;
  std::vector<char> baseIndexed;  // per segment of the first part, whether a record lists its fragments
  int64_t end = 0;  // of the last complete version
  bool baseCounts = false;  // the first part is version 1

  // Checks the records against each other and makes the parts, segments
  // and figures. Throws Error (damaged).
  void settle(const std::string& name);
  // The list of version number (from 1), in the order of the names.
  std::vector<VersionEntry> list(int number) const;
  // Every stored fragment, ordered by digest; the records keep theirs no
  // longer.
  std::vector<Fragment> takeFragments();
  // The records' digests let go, where no update needs them.
  void forgetDigests();
  int lastNumber() const { return int(infos.size()); }
};

// What the header of an archive's first part tells.
struct BaseArchive {
  int64_t headerEnd = 0;
  int files = 0;
  uint32_t headerCrc = 0;
};
// Where the archive ends: at the last commit that checks, or at the first
// part's trailer; whether bytes follow it; and, for an archive with
// commits, its versions. Throws Error where neither is found.
struct ArchiveEnd {
  int64_t end = 0;
  bool interrupted = false;
  bool versioned = false;
  // A commit after end checks but its record does not: versions were lost
  // to damage, not to an update cut off.
  bool damagedAfter = false;
};
ArchiveEnd findArchiveEnd(Source& in, const BaseArchive& base, const std::string& name);

// Whether a commit, and the record before it, end at end and check (no
// earlier than begin); if so, what the commit says and the record's bytes.
bool readCommit(Source& in, int64_t begin, int64_t end, VersionRecord* record, std::vector<unsigned char>* bytes);

// Reads the records of the commits from end back to the first part, which
// ends where the first commit says, into set.records and set.baseEnd.
// Throws Error (damaged, newer) for a record that does not check.
void readVersions(Source& in, int64_t end, VersionSet& set, const std::string& name);

// Writing: the record of a version (after its part) and the commit.
std::vector<unsigned char> versionRecordBytes(const VersionRecord& record);
std::vector<unsigned char> commitBytes(const VersionRecord& record, uint32_t recordCrc, uint32_t recordLength);

// A window of a source, as a source of its own.
class WindowSource : public Source {
  Source& in;
  const int64_t begin, length;

 public:
  WindowSource(Source& s, int64_t b, int64_t e) : in(s), begin(b), length(e - b) {}
  size_t readAt(int64_t offset, void* p, size_t n) override {
    if (offset < 0 || offset >= length) return 0;
    if (int64_t(n) > length - offset) n = size_t(length - offset);
    return in.readAt(begin + offset, p, n);
  }
  int64_t size() override { return length; }
};

}  // namespace vemrik
