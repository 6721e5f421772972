// SPDX-License-Identifier: GPL-3.0-or-later
// Reading and writing the versions' records and commits, finding the end of
// an archive whose last update may have been cut off, and the lists of
// entries each version has.
#include "archive/versions.h"

#include <algorithm>
#include <cstring>

#include "archive/crc32.h"
#include "archive/sealed.h"
#include "archive/trailer.h"
#include "core/endian.h"
#include "core/varint.h"

namespace vemrik {
namespace {

const unsigned char recordSignature[4] = {'V', 'M', 'V', 'R'};
constexpr RecordKind recordKind{recordSignature, 4};
// A change to what versionRecordBytes writes needs a new number here, as parseRecord reads the
// fields by order alone.
constexpr unsigned char recordVersion = 1;
constexpr unsigned char commitVersion = 2;
// 8 bytes of signature and version, 28 of fields (4 + 4 + 4 + 8 + 8) and 8 that sealing adds. The
// length is fixed so that a commit can be found from its end.
constexpr int64_t commitBytesLength = 44;

[[noreturn]] void damaged(const std::string& name, const char* what) {
  throw Error(ErrorKind::damaged, name + ": " + what);
}

// Puts small negative numbers into short varints as well: 0, -1, 1, -2 become 0, 1, 2, 3. unzigzag
// turns 3 back as 1 ^ -1 = -2.
uint64_t zigzag(int64_t x) { return (uint64_t(x) << 1) ^ uint64_t(x >> 63); }
int64_t unzigzag(uint64_t x) { return int64_t(x >> 1) ^ -int64_t(x & 1); }

// The body of a record, read as varints and bytes; anything cut short
// leaves ok() false.
class RecordParser {
  const unsigned char* data;
  size_t size;
  size_t at = 0;
  bool good = true;

 public:
  RecordParser(const unsigned char* p, size_t n) : data(p), size(n) {}
  // A failure sticks: good is never set back, so callers may read on and ask ok() once at the end.
  // Until then a value may be meaningless and must be checked before it is used as an index.
  uint64_t next() {
    VarintReader r(data + at, size - at);
    const uint64_t x = r.next();
    if (!r.ok()) good = false;
    at += r.at();
    return x;
  }
  // A count of things of at least least bytes each: no more than the bytes
  // left could hold, so that a damaged count claims no memory.
  size_t count(size_t least) {
    // With 100 bytes left and at least 33 each, a count above 3 fails. After a failure, here or
    // earlier, the result is 0, so loops over later lists do not run.
    const uint64_t n = next();
    if (n > (size - at) / (least ? least : 1)) good = false;
    return good ? size_t(n) : 0;
  }
  std::string text() {
    const size_t n = count(1);
    std::string s(reinterpret_cast<const char*>(data + at), n);
    at += n;
    return s;
  }
  void bytes(void* p, size_t n) {
    // Too few bytes left: p is not written and the place does not move.
    if (n > size - at) {
      good = false;
      return;
    }
    std::memcpy(p, data + at, n);
    at += n;
  }
  bool ok() const { return good; }
  bool atEnd() const { return at == size; }
};

void putText(RecordWriter& w, const std::string& s) {
  w.putVarint(s.size());
  w.putBytes(s.data(), s.size());
}

// A segment's fragments: their count, then each its length and digest.
void putFragments(RecordWriter& w, const FragmentList& fragments) {
  w.putVarint(fragments.size());
  for (const auto& [length, digest] : fragments) {
    w.putVarint(length);
    w.putBytes(digest.data(), digest.size());
  }
}

FragmentList readFragments(RecordParser& p) {
  FragmentList fragments(p.count(33));
  for (auto& [length, digest] : fragments) {
    length = uint32_t(p.next());
    p.bytes(digest.data(), digest.size());
  }
  return fragments;
}

// The same order by name that the base entries are sorted in and that settle() demands of the
// added ones; the merge in applyRecord depends on all three agreeing.
bool nameBefore(const VersionEntry& a, const VersionEntry& b) { return a.name < b.name; }

// Reads the bytes from..to (or as many as there are) into b.
bool readSpan(Source& in, int64_t from, int64_t to, std::vector<unsigned char>& b) {
  b.resize(size_t(to - from));
  return in.readAt(from, b.data(), b.size()) == b.size();
}

}  // namespace

// Entries are the same only if their extents are too: equal bytes stored elsewhere make a
// difference. The owner's index is not compared, only whether there is one and its value, because
// an index has meaning only within one record's own list.
bool sameEntry(const VersionEntry& a, const VersionEntry& b) {
  if (a.name != b.name || a.kind != b.kind || a.attributes.mode != b.attributes.mode ||
      a.attributes.mtime != b.attributes.mtime || a.attributes.mtimeNanos != b.attributes.mtimeNanos ||
      a.size != b.size || a.crc != b.crc || a.target != b.target || a.extents.size() != b.extents.size())
    return false;
  if ((a.owner < 0) != (b.owner < 0) || (a.owner >= 0 && !sameOwner(a.ownerValue, b.ownerValue))) return false;
  for (size_t i = 0; i < a.extents.size(); ++i)
    if (a.extents[i].segment != b.extents[i].segment || a.extents[i].at != b.extents[i].at ||
        a.extents[i].length != b.extents[i].length)
      return false;
  return true;
}

// Fields go out in exactly the order parseRecord takes them. The removed positions must ascend
// strictly, and the added entries must be sorted by name, or reading the record back fails.
std::vector<unsigned char> versionRecordBytes(const VersionRecord& r) {
  RecordWriter w(recordKind, recordVersion);
  w.putVarint(uint64_t(r.info.number));
  w.putVarint(zigzag(r.info.date));
  w.putVarint(r.hasPart);
  if (r.hasPart) {
    w.putVarint(uint64_t(r.part.begin));
    w.putVarint(uint64_t(r.part.end));
    w.putVarint(r.segmentFragments.size());
    for (const FragmentList& fragments : r.segmentFragments) putFragments(w, fragments);
  }
  w.putVarint(r.indexed.size());
  for (const auto& [segment, fragments] : r.indexed) {
    w.putVarint(segment);
    putFragments(w, fragments);
  }
  w.putVarint(r.owners.size());
  for (const Owner& o : r.owners) {
    w.putVarint(o.uid);
    w.putVarint(o.gid);
    putText(w, o.user);
    putText(w, o.group);
  }
  w.putVarint(r.removed.size());
  // Positions are written as gaps, less the one that is certain: 3, 4, 9 become 3, 0, 4.
  for (size_t i = 0; i < r.removed.size(); ++i) w.putVarint(i ? r.removed[i] - r.removed[i - 1] - 1 : r.removed[0]);
  w.putVarint(r.added.size());
  const std::string* before = nullptr;
  for (const VersionEntry& e : r.added) {
    // Names in order share much of the one before: its length kept, then
    // the rest.
    size_t kept = 0;
    // After "src/a.cpp", the name "src/b.cpp" is written as 4 and "b.cpp". The first entry has
    // nothing before it and keeps 0.
    if (before)
      while (kept < before->size() && kept < e.name.size() && (*before)[kept] == e.name[kept]) ++kept;
    before = &e.name;
    w.putVarint(kept);
    putText(w, e.name.substr(kept));
    w.putVarint(uint64_t(e.kind));
    w.putVarint(e.attributes.mode);
    w.putVarint(zigzag(e.attributes.mtime));
    w.putVarint(e.attributes.mtimeNanos);
    // One up, so that no owner (-1) is 0 and the first owner is 1.
    w.putVarint(uint64_t(e.owner + 1));
    if (e.kind == EntryKind::file) {
      w.putVarint(uint64_t(e.size));
      w.putVarint(e.crc);
      w.putVarint(e.extents.size());
      for (const Extent& x : e.extents) {
        w.putVarint(x.segment);
        w.putVarint(uint64_t(x.at));
        w.putVarint(uint64_t(x.length));
      }
    } else if (e.kind != EntryKind::directory) {
      putText(w, e.target);
    }
  }
  return w.sealed();
}

// The commit goes after its record and vouches for it by length and CRC. previousEnd links it to
// the commit before, or to the first part's end, which is how readVersions walks back.
std::vector<unsigned char> commitBytes(const VersionRecord& r, uint32_t recordCrc, uint32_t recordLength) {
  RecordWriter w(trailerRecordKind(), commitVersion);
  w.put(uint32_t(r.info.number), 4);
  w.put(recordLength, 4);
  w.put(recordCrc, 4);
  w.put(uint64_t(r.previousEnd), 8);
  w.put(uint64_t(r.info.date), 8);
  return w.sealed();
}

// Checks the commit that ends at end, then the record it points to. False says only that no good
// commit ends there; it does not tell damage from other data. Both outputs may be null and are
// written only on success.
bool readCommit(Source& in, int64_t begin, int64_t end, VersionRecord* record, std::vector<unsigned char>* bytes) {
  if (end - begin < commitBytesLength) return false;
  const std::vector<unsigned char> b = readRecord(in, end - commitBytesLength, end, trailerRecordKind(), commitBytesLength);
  // Commits share the trailer's signature; the version byte after its 7 bytes tells them apart.
  if (b.size() != size_t(commitBytesLength) || b[7] != commitVersion) return false;
  const unsigned char* p = b.data() + 8;
  VersionRecord r;
  r.info.number = int(load32LE(p));
  // At least 13 is asked for below, the bytes parseRecord takes off around the body, so its
  // subtraction cannot wrap.
  const uint32_t length = load32LE(p + 4);
  const uint32_t crc = load32LE(p + 8);
  r.previousEnd = int64_t(loadLE(p + 12, 8));
  r.info.date = int64_t(loadLE(p + 20, 8));
  r.commitEnd = end;
  r.commitBegin = end - commitBytesLength;
  // The record lies whole between the previous end and the commit.
  if (r.previousEnd < begin || length < 13 || int64_t(length) > r.commitBegin - r.previousEnd || r.info.number < 1)
    return false;
  std::vector<unsigned char> rec;
  if (!readSpan(in, r.commitBegin - int64_t(length), r.commitBegin, rec)) return false;
  Crc32 c;
  c.add(rec.data(), rec.size());
  // The CRC ties this commit to these very bytes, so a record damaged or overwritten later makes
  // the commit fail as well.
  if (c.value() != crc || std::memcmp(rec.data(), recordSignature, 4) != 0) return false;
  r.recordBegin = r.commitBegin - int64_t(length);
  if (record) *record = std::move(r);
  if (bytes) *bytes = std::move(rec);
  return true;
}

// Tries the cheap cases first: a commit at the very end, then a trailer there. Only if neither
// holds does it search, back for the newest good commit and then forward for the first part's
// trailer. An end found by searching lies before the file's end and is marked interrupted.
ArchiveEnd findArchiveEnd(Source& in, const BaseArchive& base, const std::string& name) {
  const int64_t size = in.size();
  ArchiveEnd found;
  if (readCommit(in, base.headerEnd, size, nullptr, nullptr)) {
    found.end = size;
    found.versioned = true;
    return found;
  }
  const Trailer t = readTrailer(in, long(size), long(base.headerEnd), base.files, true);
  // A trailer of a later version, or one of this header's; another one's
  // (a part's, where an update was cut off after it) is not the end.
  const bool ours = t.status == Trailer::valid && t.headerCrc == base.headerCrc && long(t.files.size()) == base.files;
  // A commit whose record does not check is a damaged end, not a later
  // version's.
  unsigned char version = 0;
  const bool commit = t.status == Trailer::newer && size - t.start == commitBytesLength &&
                      in.readAt(t.start + 7, &version, 1) == 1 && version == commitVersion;
  if (ours || (t.status == Trailer::newer && !commit)) {
    found.end = size;
    return found;
  }
  found.damagedAfter = commit;
  // Not what a complete archive ends with: the last commit that checks,
  // searching back, else the first part's trailer, searching on.
  const unsigned char* sig = trailerRecordKind().signature;
  const size_t sigBytes = trailerRecordKind().signatureBytes;
  constexpr int64_t window = 1 << 20;
  std::vector<unsigned char> b;
  for (int64_t hi = size; hi > base.headerEnd;) {
    // With a size of 3000000 and the header ending at 100, the windows start at 1951424, 902848
    // and 100; none reaches into the header.
    const int64_t lo = hi - window > base.headerEnd ? hi - window : base.headerEnd;
    // Each window overlaps the next one back by a signature and version.
    const int64_t to = hi + int64_t(sigBytes) < size ? hi + int64_t(sigBytes) : size;
    if (!readSpan(in, lo, to, b)) break;
    // Starts at the last place where signature and version byte both fit, which is hi - 1 thanks
    // to the overlap, so each place is tried in one window only. Going down, the first commit that
    // checks is the newest.
    for (int64_t i = int64_t(b.size()) - int64_t(sigBytes) - 1; i >= 0; --i) {
      if (b[size_t(i) + sigBytes] != commitVersion || std::memcmp(&b[size_t(i)], sig, sigBytes) != 0) continue;
      const int64_t end = lo + i + commitBytesLength;
      if (end > size) continue;
      if (readCommit(in, base.headerEnd, end, nullptr, nullptr)) {
        found.end = end;
        found.versioned = found.interrupted = true;
        return found;
      }
      // The commit itself is whole but its record is not: a finished update was damaged, not cut
      // off. This is remembered while the search goes on to older commits.
      if (readRecord(in, end - commitBytesLength, end, trailerRecordKind(), commitBytesLength).size() ==
          size_t(commitBytesLength))
        found.damagedAfter = true;
    }
    hi = lo;
  }
  const int64_t trailerLength = trailerBytes(base.files);
  for (int64_t lo = base.headerEnd; lo < size; lo += window) {
    const int64_t to = lo + window + int64_t(sigBytes) + 1 < size ? lo + window + int64_t(sigBytes) + 1 : size;
    if (!readSpan(in, lo, to, b)) break;
    // The bound on i leaves the overlap's places to the next window, while a signature that begins
    // near this window's end can still be read whole.
    for (size_t i = 0; i + sigBytes < b.size() && int64_t(i) < window; ++i) {
      if (b[i + sigBytes] != trailerVersion || std::memcmp(&b[i], sig, sigBytes) != 0) continue;
      const int64_t end = lo + int64_t(i) + trailerLength;
      // A trailer that ends right at the file's end was already tried above.
      if (end >= size) continue;
      const Trailer first = readTrailer(in, long(end), long(base.headerEnd), base.files, true);
      // A part of a later update has a trailer as well; the header's CRC tells the first part's
      // from those.
      if (first.status == Trailer::valid && first.headerCrc == base.headerCrc) {
        found.end = end;
        found.interrupted = true;
        return found;
      }
    }
  }
  // No end was found, so the error follows from the trailer tried at the file's end. A valid one
  // gets here only if its header CRC or file count differs from the base's, which points to the
  // header.
  switch (t.status) {
    case Trailer::truncated:
      throw Error(ErrorKind::truncated, name + ": archive is truncated");
    case Trailer::appended:
      damaged(name, "archive damaged: data follows its end");
    case Trailer::valid:
      damaged(name, "header damaged: its checksum does not match");
    default:
      damaged(name, "archive damaged: its checksums do not match");
  }
}

namespace {

// The body of a record, after its signature and version, into r.
void parseRecord(const std::vector<unsigned char>& b, VersionRecord& r, const std::string& name) {
  if (b[4] != recordVersion) throw Error(ErrorKind::newer, name + ": made by a newer version of vemrik");
  // Leaves out 5 bytes in front, signature and version, and the 8 at the end that sealing added.
  RecordParser p(b.data() + 5, b.size() - 13);
  const bool sameNumber = int64_t(p.next()) == r.info.number;
  const bool sameDate = unzigzag(p.next()) == r.info.date;
  r.hasPart = p.next() != 0;
  if (r.hasPart) {
    r.part.begin = int64_t(p.next());
    r.part.end = int64_t(p.next());
    r.segmentFragments.resize(p.count(1));
    for (FragmentList& fragments : r.segmentFragments) fragments = readFragments(p);
  }
  r.indexed.resize(p.count(2));
  for (auto& [segment, fragments] : r.indexed) {
    const uint64_t number = p.next();
    // A number too big for 32 bits becomes the largest one, which settle() refuses as out of
    // range. A plain cast would turn 0x100000003 into segment 3.
    segment = number > 0xffffffffu ? 0xffffffffu : uint32_t(number);
    fragments = readFragments(p);
  }
  r.owners.resize(p.count(4));
  for (Owner& o : r.owners) {
    o.uid = uint32_t(p.next());
    o.gid = uint32_t(p.next());
    o.user = p.text();
    o.group = p.text();
  }
  r.removed.resize(p.count(1));
  for (size_t i = 0; i < r.removed.size(); ++i) {
    const uint64_t x = p.next();
    // Undoes the gaps: 3, 0, 4 come back as 3, 4, 9.
    const uint64_t at = i ? uint64_t(r.removed[i - 1]) + 1 + x : x;
    if (at > 0xffffffffu) damaged(name, "version record damaged");
    r.removed[i] = uint32_t(at);
  }
  // An entry takes at least seven varints of a byte or more: the kept length, the rest's length,
  // kind, mode, time, nanoseconds and owner.
  r.added.resize(p.count(7));
  const std::string* before = nullptr;
  for (VersionEntry& e : r.added) {
    const uint64_t kept = p.next();
    if (kept > (before ? before->size() : 0)) damaged(name, "version record damaged");
    e.name = before ? before->substr(0, size_t(kept)) : std::string();
    e.name += p.text();
    before = &e.name;
    const uint64_t kind = p.next();
    if (kind > 3) damaged(name, "version record damaged");
    e.kind = EntryKind(kind);
    e.attributes.mode = uint32_t(p.next());
    e.attributes.mtime = unzigzag(p.next());
    e.attributes.mtimeNanos = uint32_t(p.next());
    const uint64_t owner = p.next();
    // 0 stands for no owner, so with two owners 0 to 2 are allowed. This must come before the
    // lookup in the list.
    if (owner > r.owners.size()) damaged(name, "version record damaged");
    e.owner = int(owner) - 1;
    if (e.owner >= 0) e.ownerValue = r.owners[size_t(e.owner)];
    if (e.kind == EntryKind::file) {
      e.size = int64_t(p.next());
      e.crc = uint32_t(p.next());
      e.extents.resize(p.count(3));
      for (Extent& x : e.extents) {
        const uint64_t segment = p.next();
        x.segment = segment > 0xffffffffu ? 0xffffffffu : uint32_t(segment);
        // Clearing the top bit keeps the number from turning negative in the cast; whether it fits
        // the segment is checked in settle().
        x.at = int64_t(p.next() & 0x7fffffffffffffffu);
        x.length = int64_t(p.next() & 0x7fffffffffffffffu);
      }
    } else if (e.kind != EntryKind::directory) {
      e.target = p.text();
    }
  }
  // Settles all the reads above at once. Bytes left over count as damage just as missing ones do.
  if (!p.ok() || !p.atEnd() || !sameNumber || !sameDate) damaged(name, "version record damaged");
}

// Takes what r no longer has out of list, and what it has anew in; false
// where r does not fit the list.
bool applyRecord(const VersionRecord& r, std::vector<VersionEntry>& list) {
  std::vector<VersionEntry> kept;
  kept.reserve(list.size());
  size_t k = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    if (k < r.removed.size() && r.removed[k] == i) {
      ++k;
      continue;
    }
    kept.push_back(std::move(list[i]));
  }
  // A position past the list's end, or one out of order, is never met, and k stays short.
  if (k != r.removed.size()) return false;
  list.clear();
  std::merge(std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()), r.added.begin(),
             r.added.end(), std::back_inserter(list), nameBefore);
  return true;
}

}  // namespace

// Walks from the last commit back through each previousEnd until no commit ends there; that place
// is the first part's end. Each step goes to a smaller place, so the walk ends. The records are
// then turned round, as settle() and list() apply them oldest first.
void readVersions(Source& in, int64_t end, VersionSet& set, const std::string& name) {
  std::vector<VersionRecord> chain;
  std::vector<unsigned char> bytes;
  for (int64_t at = end;;) {
    VersionRecord r;
    if (!readCommit(in, 0, at, &r, &bytes)) {
      if (chain.empty()) damaged(name, "archive damaged: its last version does not check");
      set.baseEnd = at;
      break;
    }
    parseRecord(bytes, r, name);
    at = r.previousEnd;
    chain.push_back(std::move(r));
  }
  std::reverse(chain.begin(), chain.end());
  set.records = std::move(chain);
}

// Needs baseEntries sorted by name, baseSizes, baseEnd and the records with their fragments. It
// replays the records once, checking each against what came before, so that list() and the reader
// can later use positions and extents without checking again.
void VersionSet::settle(const std::string& name) {
  // The first part's files are its segments; each part's own come after.
  parts.assign(1, Part{0, baseEnd, 0, int(baseSizes.size())});
  segments.clear();
  for (size_t i = 0; i < baseSizes.size(); ++i) segments.push_back({0, int(i), baseSizes[i]});
  // An empty first part is not a version. With files in it, it is version 1 and the first record
  // must be 2; without, the first record is 1.
  baseCounts = !baseEntries.empty();
  infos.clear();
  std::vector<VersionEntry> list = baseEntries;
  const auto tell = [&](int number, int64_t date, int64_t added, int64_t coded) {
    VersionInfo v;
    v.number = number;
    v.date = date;
    v.files = int(list.size());
    for (const VersionEntry& e : list) v.bytes += e.size;
    v.added = added;
    v.coded = coded;
    infos.push_back(v);
  };
  if (baseCounts) {
    int64_t bytes = 0;
    for (int64_t s : baseSizes) bytes += s;
    tell(1, 0, bytes, baseEnd);
  }
  int64_t before = baseEnd;
  baseIndexed.assign(baseSizes.size(), 0);
  for (VersionRecord& r : records) {
    if (r.info.number != int(infos.size()) + 1 || r.previousEnd < before) damaged(name, "version record damaged");
    int64_t added = 0;
    if (r.hasPart) {
      if (r.part.begin < r.previousEnd || r.part.end <= r.part.begin || r.part.end > r.recordBegin)
        damaged(name, "version record damaged");
      // Made before the loop, while segments.size() is still the number of this part's first
      // segment.
      Part p{r.part.begin, r.part.end, int(segments.size()), int(r.segmentFragments.size())};
      for (size_t i = 0; i < r.segmentFragments.size(); ++i) {
        int64_t size = 0;
        for (const auto& f : r.segmentFragments[i]) size += f.first;
        if (size <= 0) damaged(name, "version record damaged");
        segments.push_back({int(parts.size()), int(i), size});
        added += size;
      }
      r.part = p;
      parts.push_back(p);
    }
    // A record may also bring digests for segments of the first part. Each such segment may be
    // indexed once over all records, and the fragments must add up to its exact size.
    for (const auto& [segment, fragments] : r.indexed) {
      int64_t size = 0;
      for (const auto& f : fragments) size += f.first;
      if (segment >= baseIndexed.size() || baseIndexed[segment] || size != baseSizes[segment])
        damaged(name, "version record damaged: fragments that are not their segment's");
      baseIndexed[segment] = 1;
    }
    if (!applyRecord(r, list)) damaged(name, "version record damaged");
    for (size_t i = 1; i < r.added.size(); ++i)
      if (r.added[i].name < r.added[i - 1].name) damaged(name, "version record damaged");
    for (const VersionEntry& e : r.added) {
      int64_t total = 0;
      for (const Extent& x : e.extents) {
        // Segments holds only the parts up to this record, so an extent cannot name later data.
        // Taking length from size avoids a sum that could overflow: in a segment of 100 bytes, 30
        // bytes may start at 70 at most.
        if (x.segment >= segments.size() || x.length <= 0 || x.at < 0 ||
            x.at > segments[x.segment].size - x.length)
          damaged(name, "version record damaged: an extent lies outside its data");
        total += x.length;
      }
      if (total != e.size || e.size < 0) damaged(name, "version record damaged");
    }
    // The bytes this version's update wrote; the first one of an archive
    // made by updates also wrote the empty first part.
    const int64_t from = r.hasPart ? r.part.begin : r.recordBegin;
    // With an empty first part of 60 bytes, a part from 60 and a commit ending at 700, this is 700
    // - 60 + 60 = 700.
    tell(r.info.number, r.info.date, added, r.commitEnd - from + (infos.empty() ? baseEnd : 0));
    before = r.commitEnd;
  }
  end = records.empty() ? baseEnd : records.back().commitEnd;
}

// Builds the list anew from the base on every call. With files in the first part, version 1
// applies no record and version 3 applies records 0 and 1. The number must not exceed the last
// version's.
std::vector<VersionEntry> VersionSet::list(int number) const {
  std::vector<VersionEntry> out = baseEntries;
  const int first = baseCounts ? 2 : 1;
  for (int k = first; k <= number; ++k) applyRecord(records[size_t(k - first)], out);
  return out;
}

void VersionSet::forgetDigests() {
  for (VersionRecord& r : records) {
    // Swapping with an empty vector gives the memory back, where clear() would keep it.
    std::vector<FragmentList>().swap(r.segmentFragments);
    std::vector<std::pair<uint32_t, FragmentList>>().swap(r.indexed);
  }
}

// Turns each segment's lengths into places within it: lengths 100 and 50 give fragments at 0 and
// 100. It relies on settle() having set firstSegment. The digests are gone afterwards, so a second
// call returns nothing.
std::vector<Fragment> VersionSet::takeFragments() {
  std::vector<Fragment> all;
  const auto take = [&](uint32_t segment, const FragmentList& fragments) {
    uint32_t at = 0;
    for (const auto& [length, digest] : fragments) {
      all.push_back({digest, segment, at, length});
      at += length;
    }
  };
  for (VersionRecord& r : records) {
    for (const auto& [segment, fragments] : r.indexed) take(segment, fragments);
    for (size_t i = 0; i < r.segmentFragments.size(); ++i)
      take(uint32_t(r.part.firstSegment + int(i)), r.segmentFragments[i]);
  }
  forgetDigests();
  // Equal digests end up side by side, in no set order among themselves.
  std::sort(all.begin(), all.end(), [](const Fragment& a, const Fragment& b) { return a.digest < b.digest; });
  return all;
}

}  // namespace vemrik
