// SPDX-License-Identifier: GPL-3.0-or-later
// Block archives that grow by updates: each version comes back exactly,
// data stored before costs a later version only its entries, an update cut
// off anywhere leaves every earlier version, and records that do not fit
// are damage.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "archive/fragments.h"
#include "archive/header.h"
#include "archive/trailer.h"
#include "archive/versions.h"
#include "vemrik/vemrik.h"

namespace {

using namespace vemrik;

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
  for (int i = 0; i < n; ++i) s += "record " + std::to_string(i * 7919 + seed) + " value " + std::to_string(i % 97) + "\n";
  return s;
}

UpdateOptions fast() {
  UpdateOptions o;
  o.writer.level = 1;
  o.writer.blockSize = 64 * 1024;
  return o;
}

class Updater {
 public:
  // Adds tree as a version of archive; returns the bytes appended.
  static std::string add(const std::string& archive, const Tree& tree, const UpdateOptions& o = fast(),
                         int* unchanged = nullptr) {
    MemoryAccount mem;
    BufferSource in(archive);
    ArchiveUpdater u(mem, quiet, in, o);
    std::vector<const std::string*> bytes;
    std::map<std::string, int> numbered;
    for (const auto& [name, item] : tree) {
      Attributes a;
      a.mode = 0644;
      a.mtime = item.mtime;
      numbered[name] = u.files();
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
    std::string appended;
    StringSink out(appended);
    u.start(out);
    for (int k = 0; k < u.toCompress(); ++k) {
      BufferSource data(*bytes[size_t(u.compressedAt(k))]);
      u.compressNext(data);
    }
    u.finish();
    u.commit();
    if (unchanged) *unchanged = u.unchanged();
    return appended;
  }
};

// Version number of archive (0: the last) as a tree.
Tree versionOf(const std::string& archive, int number, bool* interrupted = nullptr) {
  MemoryAccount mem;
  BufferSource in(archive);
  ArchiveReader r(mem, in, quiet);
  r.atVersion(number);
  const std::vector<Entry> entries = r.entries();
  if (interrupted) *interrupted = r.interrupted();
  Tree t;
  for (size_t i = 0; i < entries.size(); ++i) {
    Item item;
    item.kind = r.kindOf(int(i));
    item.mtime = entries[i].attributes.mtime;
    if (item.kind == EntryKind::symbolicLink) item.bytes = r.linkTarget(int(i));
    if (item.kind == EntryKind::hardLink) item.bytes = entries[size_t(r.hardLinkTo(int(i)))].name;
    StringSink out(item.bytes);
    r.extract(out);
    t[entries[i].name] = item;
  }
  return t;
}

void expectSame(const Tree& a, const Tree& b) {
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
  Tree v2 = v1;
  v2["a/notes.txt"].bytes.insert(2000, "an inserted line\n");
  v2["a/notes.txt"].mtime = 2000;
  v2["a/log"].bytes += records(20, 6);
  v2["a/log"].mtime = 2000;
  v2["d/moved.txt"] = v2["a/moved.txt"];
  v2.erase("a/moved.txt");
  v2.erase("a/gone.txt");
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
    archive += Updater::add(archive, t);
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
  EXPECT_LT(v[2].added, 2 * fragmentMost);
  r.checkEveryVersion();
}

}  // namespace
