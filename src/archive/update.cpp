// SPDX-License-Identifier: GPL-3.0-or-later
// Adding a version to a block archive: the entries listed, each changed
// file cut into fragments that are looked up among those stored, the new
// fragments coded as the segments of a part of their own, then the
// version's record and its commit.
#include <algorithm>
#include <cstring>
#include <map>
#include <unordered_map>

#include "archive/blocks.h"
#include "archive/crc32.h"
#include "archive/fragments.h"
#include "archive/order.h"
#include "archive/sha256.h"
#include "archive/version_reader.h"
#include "archive/versions.h"
#include "vemrik/vemrik.h"

namespace vemrik {
namespace {

[[noreturn]] void usage(const char* what) { throw Error(ErrorKind::usage, what); }

// Extents of this update's own segments carry this bit until the segments
// have their numbers, which their coding order gives.
constexpr uint32_t newSegment = 0x80000000u;

// Counts what goes to the archive's end.
class CountingSink : public Sink {
  Sink& out;

 public:
  int64_t written = 0;
  explicit CountingSink(Sink& s) : out(s) {}
  void write(const void* p, size_t n) override {
    out.write(p, n);
    written += int64_t(n);
  }
};

struct NewSegment {
  int file;  // the listing's
  int64_t at, length;
  uint32_t crc = 0;
  std::vector<std::pair<uint32_t, Digest>> fragments;
  int64_t expected = 0;  // about its bytes in the blocks, for a whole file
};

struct Listing {
  VersionEntry entry;
  std::string label;
  std::vector<int> segments;  // its new segments, in the order of the file
};

// Adds extent x to a file's, joining it to the one before where it goes on.
void addExtent(std::vector<Extent>& extents, const Extent& x) {
  if (!extents.empty()) {
    Extent& last = extents.back();
    if (last.segment == x.segment && last.at + last.length == x.at) {
      last.length += x.length;
      return;
    }
  }
  extents.push_back(x);
}

}  // namespace

struct ArchiveUpdater::Impl {
  MemoryAccount& mem;
  Events& events;
  Source& archive;
  const int64_t size;  // of the archive before the update: the new bytes go after
  UpdateOptions options;
  std::unique_ptr<VersionReader> existing;  // null for a new archive
  std::vector<VersionInfo> noVersions;
  std::vector<VersionEntry> last;           // the last version's list
  std::unordered_map<std::string, size_t> lastByName;
  std::vector<Fragment> stored;             // by digest
  std::map<Digest, Extent> fresh;           // this update's, by digest
  int firstNew = 0;                         // the number of the first new segment
  int level = -1;
  std::vector<Listing> listed;
  std::vector<NewSegment> segments;
  std::vector<int> coding;  // the files with new segments, in coding order
  int unchanged = 0;
  int64_t reused = 0;
  std::unique_ptr<CountingSink> out;
  std::unique_ptr<ArchiveWriter> part;
  int compressed = 0;
  VersionRecord record;
  std::vector<unsigned char> recordBytes;
  bool started = false, finished = false, committed = false;

  Impl(MemoryAccount& m, Events& e, Source& a, const UpdateOptions& o)
      : mem(m), events(e), archive(a), size(a.size()), options(o) {}

  // Cuts contents into fragments and makes entry's extents of them.
  void read(Listing& l, Source& contents);
  // Cuts contents, the bytes of segment as stored whole in the first part,
  // into fragments for the index; false where they are not those bytes.
  bool index(const Listing& l, uint32_t segment, Source& contents);
  // Per segment of the first part, whether its fragments are known.
  std::vector<char> indexed;
  const Fragment* storedFragment(const Digest& d) const {
    const auto it = std::lower_bound(stored.begin(), stored.end(), d,
                                     [](const Fragment& f, const Digest& x) { return f.digest < x; });
    return it != stored.end() && it->digest == d ? &*it : nullptr;
  }
  Refusal list(VersionEntry e, const char* label) {
    if (started) usage("entries are listed before the update starts");
    if (e.size >= 0x80000000LL) return Refusal::tooLarge;
    if (std::strpbrk(e.name.c_str(), "\t\r\n\x1a") || (label && std::strpbrk(label, "\t\r\n\x1a")))
      return Refusal::badName;
    listed.push_back({std::move(e), label ? label : std::string(), {}});
    if (!label) listed.back().label = listed.back().entry.name;
    return Refusal::none;
  }
};

namespace {

// One fragment as cut: where it begins in the file, its length, digest and
// CRC-32.
struct Cut {
  int64_t at, length;
  Digest digest;
  uint32_t crc;
};

// Cuts the size bytes of contents into fragments, handing each to take;
// returns the CRC-32 of them all. Throws Error (io) where contents holds
// another number of bytes.
template <class F>
uint32_t cutInto(Source& contents, int64_t size, const std::string& label, F take) {
  constexpr size_t chunk = 1 << 20;
  std::vector<unsigned char> b(chunk);
  FragmentCutter cutter;
  Crc32 whole, fragmentCrc;
  Sha256 digest;
  int64_t at = 0, fragmentAt = 0;
  const auto end = [&](int64_t to) {
    take(Cut{fragmentAt, to - fragmentAt, digest.finish(), fragmentCrc.value()});
    digest = Sha256();
    fragmentCrc = Crc32();
    fragmentAt = to;
  };
  while (at < size) {
    const size_t got = contents.readAt(at, b.data(), size - at < int64_t(chunk) ? size_t(size - at) : chunk);
    if (got == 0) break;
    whole.add(b.data(), got);
    for (size_t used = 0; used < got;) {
      const size_t n = cutter.take(b.data() + used, got - used);
      digest.add(b.data() + used, n);
      fragmentCrc.add(b.data() + used, n);
      used += n;
      if (cutter.current() == 0) end(at + int64_t(used));
    }
    at += int64_t(got);
  }
  unsigned char more;
  if (at < size || contents.readAt(at, &more, 1) != 0)
    throw Error(ErrorKind::io, label + ": " +
                                   (at < size ? "the file became shorter while it was being read"
                                              : "the file became longer while it was being read"));
  if (at > fragmentAt) end(at);
  return whole.value();
}

}  // namespace

void ArchiveUpdater::Impl::read(Listing& l, Source& contents) {
  VersionEntry& e = l.entry;
  e.extents.clear();
  int open = -1;  // the file's segment that new fragments go on, or -1
  e.crc = cutInto(contents, e.size, l.label, [&](const Cut& c) {
    Extent x;
    if (const Fragment* f = storedFragment(c.digest)) {
      x = {f->segment, int64_t(f->at), int64_t(f->length)};
      reused += c.length;
      open = -1;
    } else if (const auto it = fresh.find(c.digest); it != fresh.end()) {
      x = it->second;
      reused += c.length;
      open = -1;
    } else {
      if (open < 0) {
        open = int(segments.size());
        segments.push_back({int(&l - listed.data()), c.at, 0, 0, {}});
        l.segments.push_back(open);
      }
      NewSegment& s = segments[size_t(open)];
      x = {newSegment | uint32_t(open), s.length, c.length};
      s.length += c.length;
      s.crc = crc32Combine(s.crc, c.crc, uint64_t(c.length));
      s.fragments.push_back({uint32_t(c.length), c.digest});
      fresh.emplace(c.digest, x);
    }
    addExtent(e.extents, x);
  });
  // A whole file new may be recompressed to more than its size.
  if (l.segments.size() == 1) {
    NewSegment& s = segments[size_t(l.segments[0])];
    if (s.at == 0 && s.length == e.size && e.size <= options.writer.recompressUpTo)
      s.expected = expectedInBlocks(contents, e.size);
  }
}

bool ArchiveUpdater::Impl::index(const Listing& l, uint32_t segment, Source& contents) {
  FragmentList fragments;
  std::vector<std::pair<Digest, Extent>> found;
  try {
    const uint32_t crc = cutInto(contents, l.entry.size, l.label, [&](const Cut& c) {
      fragments.push_back({uint32_t(c.length), c.digest});
      found.push_back({c.digest, Extent{segment, c.at, c.length}});
    });
    if (crc != l.entry.crc) return false;
  } catch (const Error& e) {
    // A file that cannot be read is not needed: its data is stored.
    if (e.kind() != ErrorKind::io) throw;
    return true;
  }
  for (const auto& [digest, x] : found) fresh.emplace(digest, x);
  record.indexed.push_back({segment, std::move(fragments)});
  indexed[segment] = 1;
  return true;
}

ArchiveUpdater::ArchiveUpdater(MemoryAccount& mem, Events& events, Source& archive, const UpdateOptions& options)
    : impl_(new Impl(mem, events, archive, options)) {
  Impl& u = *impl_;
  if (options.structSize != sizeof(UpdateOptions) || options.writer.structSize != sizeof(WriterOptions))
    usage("the options come from a build of another version of vemrik");
  WriterOptions& w = u.options.writer;
  if (w.level < -1 || w.level > 9) usage("the level is 0 to 9, or -1 for the archive's own");
  if (w.threads < 1) usage("the thread count is 1 or more");
  if (w.blockSize && w.blockSize != blocksForInput && (w.blockSize < minBlockSize || w.blockSize > maxBlockSize))
    usage("the block size is 0, blocksForInput, or 1 KiB to 1 GiB");
  if (u.size == 0) {
    if (w.level < 0) w.level = 5;
    return;
  }
  ReaderOptions ro;
  ro.name = options.name;
  ro.threads = w.threads;
  ro.memory = w.memory;
  ArchiveReader reader(mem, archive, events, ro);
  u.level = reader.level();
  if (w.level < 0) w.level = u.level;
  u.existing = versionsOf(reader);
  u.last = u.existing->all().list(u.existing->all().lastNumber());
  for (size_t i = 0; i < u.last.size(); ++i) u.lastByName.emplace(u.last[i].name, i);
  u.stored = u.existing->takeFragments();
  u.indexed = u.existing->all().baseIndexed;
  u.firstNew = int(u.existing->all().segments.size());
}

ArchiveUpdater::~ArchiveUpdater() = default;

const std::vector<VersionInfo>& ArchiveUpdater::versions() const {
  return impl_->existing ? impl_->existing->versions() : impl_->noVersions;
}

bool ArchiveUpdater::interrupted() const { return impl_->existing && impl_->existing->interrupted(); }
int64_t ArchiveUpdater::appendAt() const { return impl_->size; }
int ArchiveUpdater::archiveLevel() const { return impl_->level; }
int ArchiveUpdater::files() const { return int(impl_->listed.size()); }

Refusal ArchiveUpdater::add(const char* storedName, int64_t size, const Attributes& attributes, const char* label,
                            Source* contents) {
  Impl& u = *impl_;
  if (size < 0) usage("a size is 0 or more");
  VersionEntry e;
  e.name = storedName;
  e.size = size;
  e.attributes = attributes;
  const Refusal refusal = u.list(std::move(e), label);
  if (refusal != Refusal::none) return refusal;
  Listing& l = u.listed.back();
  // Taken as unchanged by its size and time, as the last version has it.
  const auto before = u.lastByName.find(l.entry.name);
  if (!u.options.readAll && before != u.lastByName.end()) {
    const VersionEntry& p = u.last[before->second];
    if (p.kind == EntryKind::file && p.size == size && p.attributes.mtime == attributes.mtime &&
        p.attributes.mtimeNanos == attributes.mtimeNanos) {
      l.entry.crc = p.crc;
      l.entry.extents = p.extents;
      // An archive made at once knows its files by name, size and time
      // alone: the first update finds their fragments, from the files as
      // they are where their bytes are still those stored.
      const bool whole = p.extents.size() == 1 && p.extents[0].at == 0 && p.extents[0].length == size &&
                         p.extents[0].segment < u.indexed.size();
      if (!whole || u.indexed[p.extents[0].segment] || !contents || u.index(l, p.extents[0].segment, *contents)) {
        ++u.unchanged;
        return Refusal::none;
      }
    }
  }
  if (size == 0) return Refusal::none;
  if (!contents) usage("a changed file is listed with its contents");
  try {
    u.read(l, *contents);
  } catch (...) {
    u.listed.pop_back();
    throw;
  }
  return Refusal::none;
}

Refusal ArchiveUpdater::addSymbolicLink(const char* storedName, const char* target, const Attributes& attributes,
                                        const char* label) {
  if (!*target) usage("a symbolic link has a target");
  VersionEntry e;
  e.name = storedName;
  e.kind = EntryKind::symbolicLink;
  e.attributes = attributes;
  e.target = target;
  return impl_->list(std::move(e), label);
}

Refusal ArchiveUpdater::addDirectory(const char* storedName, const Attributes& attributes, const char* label) {
  VersionEntry e;
  e.name = storedName;
  e.kind = EntryKind::directory;
  e.attributes = attributes;
  return impl_->list(std::move(e), label);
}

Refusal ArchiveUpdater::addHardLink(const char* storedName, int first, const char* label) {
  Impl& u = *impl_;
  if (first < 0 || first >= int(u.listed.size()) || u.listed[size_t(first)].entry.kind != EntryKind::file)
    usage("a hard link links to a regular file listed before");
  VersionEntry e;
  e.name = storedName;
  e.kind = EntryKind::hardLink;
  e.attributes = u.listed[size_t(first)].entry.attributes;
  e.target = u.listed[size_t(first)].entry.name;
  return u.list(std::move(e), label);
}

void ArchiveUpdater::setOwner(int entry, const Owner& owner) {
  Impl& u = *impl_;
  if (u.started) usage("owners are set before the update starts");
  if (entry < 0 || entry >= int(u.listed.size())) usage("no such entry");
  u.listed[size_t(entry)].entry.owner = 0;
  u.listed[size_t(entry)].entry.ownerValue = owner;
}

void ArchiveUpdater::start(Sink& sink) {
  Impl& u = *impl_;
  if (u.started) usage("the update was started already");
  u.started = true;
  u.out.reset(new CountingSink(sink));
  const WriterOptions& w = u.options.writer;
  WriterOptions o = w;
  o.order = FileOrder::given;
  if (!o.blockSize) o.blockSize = blocksForInput;
  VersionRecord& r = u.record;
  if (!u.existing) {
    // A new archive starts with an empty block archive, the first part,
    // which every later version lists after.
    ArchiveWriter empty(u.mem, u.events, o);
    empty.start(*u.out);
    empty.finish();
    r.previousEnd = u.out->written;
    r.info.number = 1;
  } else {
    r.previousEnd = u.existing->all().end;
    r.info.number = u.existing->all().lastNumber() + 1;
  }
  r.info.date = u.options.date;
  // The files with new data, in the order a new archive would take them.
  std::vector<const char*> names;
  std::vector<int64_t> sizes;
  std::vector<int> withData;
  for (size_t i = 0; i < u.listed.size(); ++i)
    if (!u.listed[i].segments.empty()) {
      withData.push_back(int(i));
      names.push_back(u.listed[i].entry.name.c_str());
      sizes.push_back(u.listed[i].entry.size);
    }
  const std::vector<int> order = orderForRatio(names, sizes, std::vector<Sketch>(names.size()));
  std::vector<uint32_t> numberOf(u.segments.size());
  std::vector<int> segmentOrder;
  for (int k : order) {
    const int file = withData[size_t(k)];
    u.coding.push_back(file);
    for (int s : u.listed[size_t(file)].segments) {
      numberOf[size_t(s)] = uint32_t(u.firstNew + int(segmentOrder.size()));
      segmentOrder.push_back(s);
    }
  }
  for (Listing& l : u.listed)
    for (Extent& x : l.entry.extents)
      if (x.segment & newSegment) x.segment = numberOf[x.segment & ~newSegment];
  // The new list, by name, against the last one.
  std::vector<VersionEntry> now;
  for (const Listing& l : u.listed) now.push_back(l.entry);
  std::stable_sort(now.begin(), now.end(), [](const VersionEntry& a, const VersionEntry& b) { return a.name < b.name; });
  size_t i = 0, j = 0;
  while (i < u.last.size() || j < now.size()) {
    if (j == now.size() || (i < u.last.size() && u.last[i].name < now[j].name)) {
      r.removed.push_back(uint32_t(i++));
    } else if (i == u.last.size() || now[j].name < u.last[i].name) {
      r.added.push_back(now[j++]);
    } else if (sameEntry(u.last[i], now[j])) {
      ++i, ++j;
    } else {
      r.removed.push_back(uint32_t(i++));
      r.added.push_back(now[j++]);
    }
  }
  // Each owner listed once.
  for (VersionEntry& e : r.added) {
    if (e.owner < 0) continue;
    size_t k = 0;
    while (k < r.owners.size() && !sameOwner(r.owners[k], e.ownerValue)) ++k;
    if (k == r.owners.size()) r.owners.push_back(e.ownerValue);
    e.owner = int(k);
  }
  r.info.files = int(now.size());
  for (const VersionEntry& e : now) r.info.bytes += e.size;
  if (segmentOrder.empty()) return;
  r.hasPart = true;
  r.part.begin = u.size + u.out->written;
  u.part.reset(new ArchiveWriter(u.mem, u.events, o));
  for (int s : segmentOrder) {
    // A segment is known by its number: the version's record names the
    // files, once.
    const NewSegment& g = u.segments[size_t(s)];
    const Listing& l = u.listed[size_t(g.file)];
    const std::string number = std::to_string(u.firstNew + int(r.segmentFragments.size()));
    if (u.part->add(number.c_str(), g.length, l.label.c_str()) != Refusal::none) usage("a segment cannot be listed");
    if (g.expected) expectInBlocks(*u.part, g.expected);
    r.segmentFragments.push_back(g.fragments);
    r.info.added += g.length;
  }
  u.part->start(*u.out);
}

int ArchiveUpdater::toCompress() const { return int(impl_->coding.size()); }

int ArchiveUpdater::compressedAt(int k) const {
  if (k < 0 || k >= toCompress()) usage("no such file to compress");
  return impl_->coding[size_t(k)];
}

int64_t ArchiveUpdater::compressNext(Source& data) {
  Impl& u = *impl_;
  if (!u.started || u.compressed >= toCompress()) usage("no file left to compress");
  const int64_t before = u.out->written;
  const Listing& l = u.listed[size_t(u.coding[size_t(u.compressed++)])];
  for (int s : l.segments) {
    const NewSegment& g = u.segments[size_t(s)];
    WindowSource window(data, g.at, g.at + g.length);
    u.part->compressNext(window);
  }
  return u.out->written - before;
}

int64_t ArchiveUpdater::finish() {
  Impl& u = *impl_;
  if (!u.started || u.compressed < toCompress()) usage("not every file was compressed");
  if (u.finished) usage("the update was finished already");
  VersionRecord& r = u.record;
  if (u.part) {
    u.part->finish();
    // The bytes coded are those cut and looked up, or the file changed
    // between the two reads and the fragments would not be its.
    const std::vector<uint32_t> crcs = u.part->checksums();
    size_t k = 0;
    for (int file : u.coding)
      for (int s : u.listed[size_t(file)].segments)
        if (crcs[k++] != u.segments[size_t(s)].crc)
          throw Error(ErrorKind::io, u.listed[size_t(file)].label + ": the file changed while the update read it");
    r.part.end = u.size + u.out->written;
  }
  u.recordBytes = versionRecordBytes(r);
  u.out->write(u.recordBytes.data(), u.recordBytes.size());
  u.finished = true;
  return u.out->written;
}

int64_t ArchiveUpdater::commit() {
  Impl& u = *impl_;
  if (!u.finished) usage("the update is finished before its commit");
  if (u.committed) usage("the update was committed already");
  Crc32 crc;
  crc.add(u.recordBytes.data(), u.recordBytes.size());
  const std::vector<unsigned char> c = commitBytes(u.record, crc.value(), uint32_t(u.recordBytes.size()));
  u.out->write(c.data(), c.size());
  u.committed = true;
  u.record.info.coded = u.out->written;
  return u.out->written;
}

const VersionInfo& ArchiveUpdater::added() const { return impl_->record.info; }
int ArchiveUpdater::unchanged() const { return impl_->unchanged; }
int64_t ArchiveUpdater::reusedBytes() const { return impl_->reused; }

}  // namespace vemrik
