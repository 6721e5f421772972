// SPDX-License-Identifier: GPL-3.0-or-later
// Block archives that grow by updates: each version comes back exactly,
// data stored before costs a later version only its entries, an update cut
// off anywhere leaves every earlier version, and records that do not fit
// are damage.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "archive/crc32.h"
#include "archive/fragments.h"
#include "archive/header.h"
#include "archive/trailer.h"
#include "archive/versions.h"
#include "vemrik/vemrik.h"

namespace {

using namespace vemrik;

// What bytes holds depends on kind: the data of a file, the target path of a symbolic link, the
// name of another entry of the same tree for a hard link, and nothing for a directory.
struct Item {
  EntryKind kind = EntryKind::file;
  std::string bytes;  // a file's, or a link's target
  int64_t mtime = 1000;
};
using Tree = std::map<std::string, Item>;

Events quiet;

// Bytes that compress a little and differ everywhere, as a file of records.
std::string records(int n, int seed) {
  std::string s;
  // The result depends on n and seed alone, so equal arguments give equal bytes and a test can
  // rebuild a file at will. With seed 1, the line for i = 2 is "record 15839 value 2".
  for (int i = 0; i < n; ++i) s += "record " + std::to_string(i * 7919 + seed) + " value " + std::to_string(i % 97) + "\n";
  return s;
}

UpdateOptions fast() {
  UpdateOptions o;
  o.writer.level = 1;
  o.writer.blockSize = 64 * 1024;
  return o;
}

// Adds tree as a version of archive, its bytes to out.
void update(const std::string& archive, const Tree& tree, Sink& out, const UpdateOptions& o = fast(),
            int* unchanged = nullptr) {
  // The updater is driven in a fixed order: every entry is added, then start, one compressNext for
  // each entry it asks for, finish and commit. An empty archive string makes the first version.
  MemoryAccount mem;
  BufferSource in(archive);
  ArchiveUpdater u(mem, quiet, in, o);
  std::vector<const std::string*> bytes;
  std::map<std::string, int> numbered;
  for (const auto& [name, item] : tree) {
    Attributes a;
    a.mode = 0644;
    a.mtime = item.mtime;
    // The count before an entry is added is the number that entry will get. A hard link looks its
    // target up here, so the target's name must sort before the link's, as b/big.db does before
    // b/same.db; otherwise at() throws.
    numbered[name] = u.files();
    // Pushed for every kind of entry, not just files, so that the index in bytes stays equal to
    // the entry number.
    bytes.push_back(&item.bytes);
    if (item.kind == EntryKind::file) {
      BufferSource data(item.bytes);
      EXPECT_EQ(u.add(name.c_str(), int64_t(item.bytes.size()), a, nullptr, &data), Refusal::none);
    } else if (item.kind == EntryKind::symbolicLink) {
      u.addSymbolicLink(name.c_str(), item.bytes.c_str(), a);
    } else if (item.kind == EntryKind::directory) {
      u.addDirectory(name.c_str(), a);
    } else {
      u.addHardLink(name.c_str(), numbered.at(item.bytes));
    }
  }
  u.setOwner(0, {1000, 100, "ann", "staff"});
  u.start(out);
  for (int k = 0; k < u.toCompress(); ++k) {
    // The second read of the file, after the one by add. The updater picks which entries it needs
    // and in what order, so k must go through compressedAt to find the right bytes.
    BufferSource data(*bytes[size_t(u.compressedAt(k))]);
    u.compressNext(data);
  }
  u.finish();
  u.commit();
  if (unchanged) *unchanged = u.unchanged();
}

// The bytes tree as a version of archive appends.
std::string updated(const std::string& archive, const Tree& tree, const UpdateOptions& o = fast()) {
  // Only the new bytes are returned. The caller joins them to the archive they were made from,
  // since they continue that one.
  std::string appended;
  StringSink out(appended);
  update(archive, tree, out, o);
  return appended;
}

// Version number of archive (0: the last) as a tree.
Tree versionOf(const std::string& archive, int number, bool* interrupted = nullptr) {
  MemoryAccount mem;
  BufferSource in(archive);
  ArchiveReader r(mem, in, quiet);
  // The version is chosen before the entries are listed, so that the list and the extraction below
  // both belong to it.
  r.atVersion(number);
  const std::vector<Entry> entries = r.entries();
  if (interrupted) *interrupted = r.interrupted();
  Tree t;
  for (size_t i = 0; i < entries.size(); ++i) {
    Item item;
    item.kind = r.kindOf(int(i));
    item.mtime = entries[i].attributes.mtime;
    if (item.kind == EntryKind::symbolicLink) item.bytes = r.linkTarget(int(i));
    // The reader gives the target as an entry number; it is turned into a name to compare with the
    // trees built by hand.
    if (item.kind == EntryKind::hardLink) item.bytes = entries[size_t(r.hardLinkTo(int(i)))].name;
    StringSink out(item.bytes);
    // extract takes no entry number, so the calls must go through the list in order. Skipping
    // links or directories would put later files' bytes under the wrong names.
    r.extract(out);
    t[entries[i].name] = item;
  }
  return t;
}

void expectSame(const Tree& a, const Tree& b) {
  // Equal sizes, with every name of a found in b, mean that the two sets of names are the same.
  // The ASSERTs leave only this function, not the test that called it.
  ASSERT_EQ(a.size(), b.size());
  for (const auto& [name, item] : a) {
    ASSERT_TRUE(b.count(name)) << name;
    const Item& other = b.at(name);
    EXPECT_EQ(item.kind, other.kind) << name;
    EXPECT_EQ(item.bytes, other.bytes) << name;
    if (item.kind != EntryKind::hardLink) EXPECT_EQ(item.mtime, other.mtime) << name;
  }
}

// Three versions: the first, one with edits of every kind, and one where
// only a page of the large file changed.
std::vector<Tree> history() {
  Tree v1;
  v1["a/notes.txt"] = {EntryKind::file, records(400, 1), 1000};
  v1["a/log"] = {EntryKind::file, records(300, 2), 1000};
  v1["a/moved.txt"] = {EntryKind::file, records(500, 3), 1000};
  v1["a/gone.txt"] = {EntryKind::file, records(50, 4), 1000};
  v1["b/big.db"] = {EntryKind::file, records(9000, 5), 1000};
  v1["b/empty"] = {EntryKind::file, "", 1000};
  v1["b/link"] = {EntryKind::symbolicLink, "../a/notes.txt", 1000};
  v1["b/same.db"] = {EntryKind::hardLink, "b/big.db", 1000};
  v1["c"] = {EntryKind::directory, "", 1000};
  // Each version starts as a copy of the one before, so whatever is not touched below keeps its
  // bytes and its time.
  Tree v2 = v1;
  v2["a/notes.txt"].bytes.insert(2000, "an inserted line\n");
  v2["a/notes.txt"].mtime = 2000;
  v2["a/log"].bytes += records(20, 6);
  v2["a/log"].mtime = 2000;
  // The same bytes and time under another name and directory: data the archive already holds,
  // though the entry is new.
  v2["d/moved.txt"] = v2["a/moved.txt"];
  v2.erase("a/moved.txt");
  v2.erase("a/gone.txt");
  // 4096 bytes replace 4096, so the file keeps its size of about 222 KB, and only its content and
  // time tell the versions apart. The hard link b/same.db follows, as it holds just the name.
  v2["b/big.db"].bytes.replace(100000, 4096, std::string(4096, 'x'));
  v2["b/big.db"].mtime = 2000;
  v2["d/new.txt"] = {EntryKind::file, records(100, 7), 2000};
  Tree v3 = v2;
  v3["b/big.db"].bytes.replace(200000, 4096, std::string(4096, 'y'));
  v3["b/big.db"].mtime = 3000;
  return {v1, v2, v3};
}

TEST(Versions, EveryVersionComesBackAndStoresOnlyNewData) {
  const std::vector<Tree> h = history();
  std::string archive;
  std::vector<size_t> sizes;
  for (const Tree& t : h) {
    archive += updated(archive, t);
    // Sizes are running totals, so the cost of version 3 is sizes[2] - sizes[1].
    sizes.push_back(archive.size());
  }
  for (int v = 1; v <= 3; ++v) expectSame(versionOf(archive, v), h[size_t(v - 1)]);
  expectSame(versionOf(archive, 0), h[2]);
  // A changed page costs about a fragment, not the file.
  EXPECT_LT(sizes[2] - sizes[1], size_t(40000));
  MemoryAccount mem;
  BufferSource in(archive);
  ArchiveReader r(mem, in, quiet);
  const std::vector<VersionInfo> v = r.versions();
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[1].files, int(h[1].size()));
  // The changed page can lie across a boundary between fragments, hence a bound of two fragments
  // rather than one.
  EXPECT_LT(v[2].added, 2 * fragmentMost);
  r.checkEveryVersion();
}

// Where the writes of an update end, in the bytes appended.
class RecordingSink : public Sink {
 public:
  std::string bytes;
  std::vector<size_t> ends;
  void write(const void* p, size_t n) override {
    // Ends are running totals too: writes of 10 and 5 bytes record 10 and 15.
    bytes.append(static_cast<const char*>(p), n);
    ends.push_back(bytes.size());
  }
};

TEST(Versions, AnUpdateCutOffAnywhereLeavesTheVersionsBefore) {
  const std::vector<Tree> h = history();
  std::string archive = updated("", h[0]);
  archive += updated(archive, h[1]);
  // The third version's writes, recorded.
  RecordingSink sink;
  update(archive, h[2], sink);
  const std::string appended = sink.bytes;
  ASSERT_GT(sink.ends.size(), 2u);
  std::vector<size_t> cuts;
  // Cuts fall just before, at and just after the end of each write. Those that reach the full
  // length are dropped, because the third version would then be complete.
  for (size_t e : sink.ends)
    for (size_t d : {e - 1, e, e + 1})
      if (d < appended.size()) cuts.push_back(d);
  for (size_t at = 0; at < appended.size(); at += 97) cuts.push_back(at);
  for (size_t cut : cuts) {
    const std::string partial = archive + appended.substr(0, cut);
    MemoryAccount m;
    BufferSource in(partial);
    ArchiveReader r(m, in, quiet);
    ASSERT_EQ(r.versions().size(), 2u) << cut;
    // A cut of 0 leaves the archive of two versions as it was, with nothing interrupted; a single
    // byte more counts as an interrupted update.
    EXPECT_EQ(r.interrupted(), cut > 0) << cut;
  }
  // Every version whole where a write ended, and the next update goes on.
  for (size_t i = 0; i + 1 < sink.ends.size(); i += 1 + sink.ends.size() / 4) {
    const std::string partial = archive + appended.substr(0, sink.ends[i]);
    bool interrupted = false;
    expectSame(versionOf(partial, 1, &interrupted), h[0]);
    EXPECT_TRUE(interrupted);
    expectSame(versionOf(partial, 2), h[1]);
    // The cut-off bytes stay where they are and the new update goes after them. It still becomes
    // version 3, since the interrupted one was never counted.
    const std::string grown = partial + updated(partial, h[2]);
    expectSame(versionOf(grown, 3), h[2]);
    expectSame(versionOf(grown, 2), h[1]);
  }
  expectSame(versionOf(archive + appended, 3), h[2]);
}

Tree small() {
  Tree t;
  t["x"] = {EntryKind::file, records(200, 8), 1000};
  t["y"] = {EntryKind::file, records(10, 9), 1000};
  return t;
}

std::string blockArchive(const Tree& t) {
  MemoryAccount mem;
  WriterOptions o;
  o.level = 1;
  o.blockSize = 64 * 1024;
  ArchiveWriter w(mem, quiet, o);
  std::vector<const Item*> items;
  for (const auto& [name, item] : t) {
    w.add(name.c_str(), int64_t(item.bytes.size()));
    items.push_back(&item);
  }
  std::string archive;
  StringSink out(archive);
  w.start(out);
  for (int k = 0; k < w.files(); ++k) {
    // Files are compressed in the writer's order, which listedAt maps back to the order they were
    // added in.
    const Item& item = *items[size_t(w.listedAt(k))];
    BufferSource data(item.bytes);
    Attributes a;
    a.mode = 0644;
    a.mtime = item.mtime;
    w.compressNext(data, a);
  }
  w.finish();
  return archive;
}

ErrorKind refusal(const std::string& archive) {
  try {
    updated(archive, small());
  } catch (const Error& e) {
    return e.kind();
  }
  // Reached only if the update went through. The failure recorded here is what counts, as the
  // value returned is also one that a caller expects.
  ADD_FAILURE() << "updated";
  return ErrorKind::usage;
}

TEST(Versions, AnArchiveMadeAtOnceTakesVersionsAndStaysAsItWas) {
  const Tree v1 = small();
  const std::string made = blockArchive(v1);
  Tree v2 = v1;
  v2["y"] = {EntryKind::file, records(20, 10), 2000};
  int unchanged = 0;
  std::string appended;
  StringSink out(appended);
  update(made, v2, out, fast(), &unchanged);
  // Only x keeps its bytes, size and time; y has new ones.
  EXPECT_EQ(unchanged, 1);
  const std::string archive = made + appended;
  expectSame(versionOf(archive, 1), v1);
  expectSame(versionOf(archive, 2), v2);
  // A reader of archives of one version finds a trailer of a later version.
  BufferSource in(archive);
  // The header ends just past the first 0x1a byte.
  const long headerEnd = long(made.find('\x1a')) + 1;
  EXPECT_EQ(readTrailer(in, long(archive.size()), headerEnd, 2, true).status, Trailer::newer);
}

TEST(Versions, WhatCannotTakeAVersionIsRefusedAsItIs) {
  std::vector<Buffer> files = {{"x", records(10, 1)}};
  WriterOptions single;
  single.level = 1;
  EXPECT_EQ(refusal(compressBuffers(files, single)), ErrorKind::usage);
  EXPECT_EQ(refusal("not an archive at all"), ErrorKind::damaged);
  std::string cut = blockArchive(small());
  cut.resize(cut.size() - 1);
  EXPECT_EQ(refusal(cut), ErrorKind::truncated);
}

TEST(Versions, ADamagedLastVersionCostsOnlyItself) {
  const std::vector<Tree> h = history();
  std::string archive = updated("", h[0]);
  archive += updated(archive, h[1]);
  archive += updated(archive, h[2]);
  // A byte of the last record changed: its commit no longer checks.
  std::string damaged = archive;
  damaged[archive.size() - 60] ^= 1;
  // A damaged last version is treated like an interrupted update: asking for the last version
  // gives the second.
  bool interrupted = false;
  expectSame(versionOf(damaged, 0, &interrupted), h[1]);
  EXPECT_TRUE(interrupted);
}

TEST(Versions, RecordsThatDoNotFitAreDamage) {
  const Tree v1 = small();
  const std::string base = updated("", v1);
  MemoryAccount mem;
  BufferSource in(base);
  ArchiveReader r(mem, in, quiet);
  r.entries();
  // A second version whose entry names data beyond the segment, a segment
  // that is not there, or a place of the list before that is not there.
  for (int fault = 0; fault < 3; ++fault) {
    VersionRecord rec;
    rec.info.number = 2;
    rec.previousEnd = int64_t(base.size());
    VersionEntry e;
    e.name = "z";
    e.size = 10;
    // Fault 0 puts the offset at 2 to the power 40 in segment 0, and fault 1 names segment 99.
    // Fault 2 keeps a valid extent, so that only the removal of place 7, in a list of two entries,
    // is wrong.
    e.extents.push_back({fault == 1 ? 99u : 0u, fault == 0 ? int64_t(1) << 40 : 0, 10});
    rec.added.push_back(e);
    if (fault == 2) rec.removed.push_back(7);
    const std::vector<unsigned char> b = versionRecordBytes(rec);
    Crc32 crc;
    crc.add(b.data(), b.size());
    // The checksum and length are those of the faulty record itself, so the commit matches it and
    // the refusal has to come from what the record says.
    const std::vector<unsigned char> c = commitBytes(rec, crc.value(), uint32_t(b.size()));
    const std::string bad = base + std::string(b.begin(), b.end()) + std::string(c.begin(), c.end());
    try {
      versionOf(bad, 0);
      ADD_FAILURE() << fault;
    } catch (const Error& err) {
      EXPECT_EQ(err.kind(), ErrorKind::damaged) << fault << err.what();
    }
  }
}

// The bytes of a file that change between the update's two reads.
class Changing : public Source {
  std::string a, b;
  int reads = 0;

 public:
  Changing(std::string first, std::string second) : a(std::move(first)), b(std::move(second)) {}
  size_t readAt(int64_t offset, void* p, size_t n) override {
    // The first call reads a and every later one b, so the change falls between the two passes
    // only if the first pass takes the file in one call.
    const std::string& s = reads++ == 0 ? a : b;
    if (offset >= int64_t(s.size())) return 0;
    n = std::min(n, s.size() - size_t(offset));
    memcpy(p, s.data() + offset, n);
    return n;
  }
  int64_t size() override { return int64_t(a.size()); }
};

TEST(Versions, AFileThatChangesBetweenTheReadsFailsTheUpdate) {
  MemoryAccount mem;
  BufferSource none(nullptr, 0);
  ArchiveUpdater u(mem, quiet, none, fast());
  std::string second = records(100, 1);
  // One bit differs and the length does not, so the size cannot give the change away.
  second[50] ^= 1;
  Changing data(records(100, 1), second);
  u.add("f", data.size(), Attributes(), nullptr, &data);
  std::string appended;
  StringSink out(appended);
  u.start(out);
  u.compressNext(data);
  // The error comes from finish, before any commit, so no version is completed.
  EXPECT_THROW(u.finish(), Error);
}

}  // namespace
