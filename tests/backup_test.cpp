// SPDX-License-Identifier: GPL-3.0-or-later
// What a block archive keeps of a tree besides its files' bytes: symbolic
// links (never followed, refused on extraction where they lead outside),
// empty directories, directory times, hard links and owners; how a listing
// shows them; and a table whose new entries cannot be is refused as
// damaged.
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "archive/blocks.h"
#include "e2e.h"
#include "vemrik/vemrik.h"

namespace {

using vemrik::EntryKind;

// Describes the link itself, since lstat does not follow it; the tests of link times and owners
// rest on this. A path that is missing counts as a test failure and gives back a zeroed struct, so
// the caller still runs on.
struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Reads the target as it is stored. readlink adds no terminating NUL, so the string is built from
// the returned length. A missing path and one that is not a link both give an empty string, which
// lets a caller check that no link was made.
std::string linkOf(const std::string& path) {
  char target[256];
  const ssize_t n = readlink(path.c_str(), target, sizeof target);
  return n < 0 ? "" : std::string(target, size_t(n));
}

// A tree of a file, a second hard link to it, a link inside, a dangling
// link, an empty directory, and a directory whose time is set last.
void writeTree(const TempDir& t) {
  writeFile(t / "in/a.txt", sampleText(3000));
  writeFile(t / "in/sub/c.txt", "c\n");
  // The touch of in/sub has to follow the ln that adds b.txt, because a new entry changes its
  // directory's time. With -h the time goes to the link in/l itself; without it a.txt would get
  // it. A failed ASSERT here leaves only this helper, not the test that called it.
  ASSERT_EQ(runShell("ln in/a.txt in/sub/b.txt && ln -s a.txt in/l && ln -s nowhere in/dang && mkdir in/empty && "
                     "touch -d @1000000000 in/sub in/empty && touch -h -d @1100000000 in/l",
                     t.path())
                .status,
            0);
}

TEST(BackupArchive, KeepsLinksDirectoriesAndTheirTimes) {
  TempDir t;
  writeTree(t);
  const RunResult made = runVemrik({"-1", "-B", "arc", "in"}, t.path());
  ASSERT_EQ(made.status, 0) << made.out;
  const RunResult r = runVemrik({"-d", "arc.vemrik", "out"}, t.path());
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(readFile(t / "out/in/a.txt"), readFile(t / "in/a.txt"));
  EXPECT_EQ(linkOf(t / "out/in/l"), "a.txt");
  EXPECT_EQ(linkOf(t / "out/in/dang"), "nowhere");
  // This is the link's own time, not that of a.txt, which was never set to a fixed value.
  EXPECT_EQ(statOf(t / "out/in/l").st_mtime, 1100000000);
  EXPECT_TRUE(S_ISDIR(statOf(t / "out/in/empty").st_mode));
  EXPECT_EQ(statOf(t / "out/in/empty").st_mtime, 1000000000);
  EXPECT_EQ(statOf(t / "out/in/sub").st_mtime, 1000000000) << "set after the files in it";
  // Equal inode numbers show that both names are one file; equal bytes would also be found in two
  // separate copies.
  EXPECT_EQ(statOf(t / "out/in/sub/b.txt").st_ino, statOf(t / "out/in/a.txt").st_ino);
  EXPECT_EQ(readFile(t / "out/in/sub/c.txt"), "c\n");

  // Extracted again over itself, everything is found as it was.
  const RunResult again = runVemrik({"-d", "arc.vemrik", "out"}, t.path());
  EXPECT_EQ(again.status, 0) << again.out;
  EXPECT_TRUE(contains(again.out, "Extracting out/in/l 0 -> identical")) << again.out;
  EXPECT_TRUE(contains(again.out, "Extracting out/in/sub/b.txt 0 -> identical")) << again.out;

  // A file where a hard link goes stays, unless -f replaces it.
  ASSERT_EQ(runShell("rm out/in/sub/b.txt out/in/l && echo other > out/in/sub/b.txt && echo other > out/in/l",
                     t.path())
                .status,
            0);
  // Without -f both conflicts are reported and the run fails, yet what stands in the way keeps its
  // bytes.
  const RunResult kept = runVemrik({"-d", "arc.vemrik", "out"}, t.path());
  EXPECT_EQ(kept.status, 1) << kept.out;
  EXPECT_TRUE(contains(kept.out, "out/in/sub/b.txt: exists, and is not a link to out/in/a.txt")) << kept.out;
  EXPECT_TRUE(contains(kept.out, "out/in/l: exists, and is not a link to a.txt")) << kept.out;
  EXPECT_EQ(readFile(t / "out/in/sub/b.txt"), "other\n");
  EXPECT_EQ(readFile(t / "out/in/l"), "other\n");
  const RunResult replaced = runVemrik({"-f", "-d", "arc.vemrik", "out"}, t.path());
  EXPECT_EQ(replaced.status, 0) << replaced.out;
  EXPECT_EQ(statOf(t / "out/in/sub/b.txt").st_ino, statOf(t / "out/in/a.txt").st_ino);
  EXPECT_EQ(linkOf(t / "out/in/l"), "a.txt");

  // Hard links named without their file: the first takes its bytes, the
  // next links to it.
  ASSERT_EQ(runShell("ln in/a.txt in/sub/d.txt", t.path()).status, 0);
  ASSERT_EQ(runVemrik({"-1", "-B", "-f", "two", "in"}, t.path()).status, 0);
  // The names after the output directory select entries. in/a.txt, which holds the bytes of both
  // links, is left out on purpose, so one of the links has to become the real file.
  const RunResult links = runVemrik({"-d", "two.vemrik", "some", "in/sub/b.txt", "in/sub/d.txt"}, t.path());
  EXPECT_EQ(links.status, 0) << links.out;
  EXPECT_FALSE(fileExists(t / "some/in/a.txt"));
  EXPECT_EQ(readFile(t / "some/in/sub/b.txt"), readFile(t / "in/a.txt"));
  EXPECT_EQ(statOf(t / "some/in/sub/d.txt").st_ino, statOf(t / "some/in/sub/b.txt").st_ino);
}

// Owners' names as a listing shows them: names where the system has them.
std::string ownerText(uid_t uid, gid_t gid) {
  // User and group are looked up separately, so an id without an entry falls back to its number
  // alone, as in name/1235.
  const struct passwd* pw = getpwuid(uid);
  const struct group* gr = getgrgid(gid);
  return (pw ? std::string(pw->pw_name) : std::to_string(uid)) + "/" +
         (gr ? std::string(gr->gr_name) : std::to_string(gid));
}

TEST(BackupArchive, ListsEachKindAsAFileListingDoes) {
  TempDir t;
  writeTree(t);
  ASSERT_EQ(runVemrik({"-1", "-B", "arc", "in"}, t.path()).status, 0);
  const RunResult r = runVemrik({"-l", "arc.vemrik"}, t.path());
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string owner = " " + ownerText(geteuid(), getegid()) + " ";
  // Sizes are right-aligned in 12 columns. A symbolic link counts the length of its target, 5 for
  // a.txt and 7 for nowhere, while directories and hard links count 0. The modes expected are
  // those that a umask of 022 leaves, 0644 for files and 0755 for directories.
  for (const std::string& line :
       {"           5 lrwxrwxrwx" + owner, "           7 lrwxrwxrwx" + owner, "           0 drwxr-xr-x" + owner,
        "           0 hrw-r--r--" + owner, "        3000 -rw-r--r--" + owner})
    EXPECT_TRUE(contains(r.out, line)) << line << "\n" << r.out;
  // The newline closes each pattern, so that " in/sub" is found only as the directory's own line
  // and not within the line of in/sub/b.txt.
  for (const char* end : {" in/l -> a.txt\n", " in/dang -> nowhere\n", " in/sub/b.txt link to in/a.txt\n",
                          " in/empty\n", " in/sub\n"})
    EXPECT_TRUE(contains(r.out, end)) << end << "\n" << r.out;
}

TEST(BackupArchive, RefusesLinksThatLeadOutside) {
  TempDir t;
  writeFile(t / "in/a.txt", "a\n");
  // Whether a target leads outside is counted from the directory of the link. From in/, ../../x
  // passes the root and leaves it, while ../in/a.txt reaches the root and comes back. deep/out
  // starts one level lower and so needs three steps up to leave. in/sub is never created, so the
  // verdict on "back" cannot depend on that directory being there.
  const struct {
    const char* name;
    const char* target;
    bool inside;
  } links[] = {
      {"up", "../../x", false},        {"abs", "/etc/passwd", false}, {"back", "sub/../../../x", false},
      {"deep/out", "../../../x", false}, {"sibling", "../in/a.txt", true}, {"dot", "./a.txt", true},
      {"deep/home", "../a.txt", true},
  };
  std::string script = "mkdir -p in/deep";
  for (const auto& l : links) script += std::string(" && ln -s ") + l.target + " in/" + l.name;
  ASSERT_EQ(runShell(script, t.path()).status, 0);
  // Archiving takes even the links that lead outside; the refusal belongs to extraction and
  // testing.
  ASSERT_EQ(runVemrik({"-1", "-B", "arc", "in"}, t.path()).status, 0);
  for (const std::vector<std::string>& run : {std::vector<std::string>{"-d", "arc.vemrik", "out"}, {"-t", "arc.vemrik"}}) {
    const RunResult r = runVemrik(run, t.path());
    EXPECT_EQ(r.status, 1) << r.out;
    // The comparison works both ways: a link that leads outside must be named in a refusal, and
    // one that stays inside must not be.
    for (const auto& l : links)
      EXPECT_EQ(contains(r.out, std::string("in/") + l.name +
                                    ": refusing a symbolic link whose target leads outside the target directory"),
                !l.inside)
          << l.name << "\n" << r.out;
  }
  // For a refused link the expected text is empty, which linkOf gives when nothing was made there.
  // The others must keep their target exactly as written, with no ../ or ./ resolved.
  for (const auto& l : links) EXPECT_EQ(linkOf(t / ("out/in/" + std::string(l.name))), l.inside ? l.target : "") << l.name;
}

TEST(BackupArchive, RestoresOwnersAsRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "only root gives files to other users";
  TempDir t;
  writeFile(t / "in/a.txt", "a\n");
  writeFile(t / "in/mine.txt", "m\n");
  // chown follows a symbolic link unless -h is given, so the link needs its own call. The two
  // numbers differ, which would show up a user and group that were swapped.
  ASSERT_EQ(runShell("chown 1234:1235 in/a.txt && ln -s a.txt in/l && chown -h 1234:1235 in/l", t.path()).status, 0);
  ASSERT_EQ(runVemrik({"-1", "-B", "arc", "in"}, t.path()).status, 0);
  ASSERT_EQ(runVemrik({"-d", "arc.vemrik", "out"}, t.path()).status, 0);
  for (const char* name : {"out/in/a.txt", "out/in/l"}) {
    EXPECT_EQ(statOf(t / name).st_uid, 1234u) << name;
    EXPECT_EQ(statOf(t / name).st_gid, 1235u) << name;
  }
  // A file left with root must stay so, which shows that the owner is kept for each entry.
  EXPECT_EQ(statOf(t / "out/in/mine.txt").st_uid, 0u);
  EXPECT_TRUE(contains(runVemrik({"-l", "arc.vemrik"}, t.path()).out, " " + ownerText(1234, 1235) + " "));
}

// A block archive of every kind made through the library: a file with an
// owner, a hard link named to sort before it, a symbolic link and a
// directory. It has no times or modes, so its bytes are the same anywhere.
std::string libraryArchive(const std::string& bytes) {
  vemrik::MemoryAccount mem;
  vemrik::Events quiet;
  vemrik::WriterOptions options;
  // These options, like the names, the owner and the order of the calls below, shape the bytes
  // that are compared with the committed links-1.vemrik. A change to them can make that comparison
  // fail.
  options.level = 1;
  options.blockSize = 4096;
  options.order = vemrik::FileOrder::forRatio;
  vemrik::ArchiveWriter writer(mem, quiet, options);
  vemrik::BufferSource data(bytes);
  // Added first, this file has index 0, the number that addHardLink, setOwner and the loop below
  // use for it. The checks are EXPECT because ASSERT cannot be used in a function that returns a
  // value.
  EXPECT_EQ(writer.add("z/file", int64_t(bytes.size()), nullptr, &data), vemrik::Refusal::none);
  // Named to sort before the file it links to, which it still follows.
  EXPECT_EQ(writer.addHardLink("a-link", 0), vemrik::Refusal::none);
  EXPECT_EQ(writer.addSymbolicLink("m-link", "z/file"), vemrik::Refusal::none);
  EXPECT_EQ(writer.addDirectory("z"), vemrik::Refusal::none);
  writer.setOwner(0, {7, 8, "seven", ""});
  std::string archive;
  vemrik::StringSink out(archive);
  writer.start(out);
  // Entries are compressed in the order the writer chose, which listedAt turns back into the order
  // of adding. Only entry 0 has bytes; the links and the directory get an empty source.
  for (int k = 0; k < writer.files(); ++k) {
    const int i = writer.listedAt(k);
    vemrik::BufferSource none(nullptr, 0);
    writer.compressNext(i == 0 ? data : none);
  }
  writer.finish();
  return archive;
}

// The committed archive of those entries is made again byte for byte, and
// reads back as they were.
TEST(BackupArchive, CommittedArchiveIsReproduced) {
  const std::string committed = readFile(std::string(VEMRIK_TEST_DATA) + "/links-1.vemrik");
  EXPECT_TRUE(libraryArchive(sampleText(2000)) == committed);
  const std::vector<vemrik::Buffer> back = vemrik::extractBuffers(committed);
  // Links and the directory come back as buffers too, so the count is 4 and not 1. The file is
  // then looked for by name, whatever its position.
  ASSERT_EQ(back.size(), 4u);
  bool found = false;
  for (const vemrik::Buffer& b : back) found = found || (b.name == "z/file" && b.bytes == sampleText(2000));
  EXPECT_TRUE(found);
}

TEST(BackupArchive, ThroughTheLibrary) {
  vemrik::MemoryAccount mem;
  vemrik::Events quiet;
  const std::string bytes = sampleText(2000);
  const std::string archive = libraryArchive(bytes);
  vemrik::BufferSource in(archive);
  vemrik::ArchiveReader reader(mem, in, quiet);
  const std::vector<vemrik::Entry>& entries = reader.entries();
  int file = -1, link = -1;
  for (int i = 0; i < int(entries.size()); ++i) {
    const std::string& name = entries[size_t(i)].name;
    if (name == "z/file") file = i;
    if (name == "a-link") link = i;
    const EntryKind kind = name == "z/file" ? EntryKind::file : name == "a-link" ? EntryKind::hardLink
                         : name == "m-link" ? EntryKind::symbolicLink : EntryKind::directory;
    EXPECT_EQ(reader.kindOf(i), kind) << name;
    // A hard link gives no target text here; the file it belongs to is an index, asked for through
    // hardLinkTo.
    EXPECT_EQ(reader.linkTarget(i), kind == EntryKind::symbolicLink ? "z/file" : "") << name;
    vemrik::Owner o;
    EXPECT_EQ(reader.owner(i, &o), name == "z/file") << name;
    if (name == "z/file") {
      EXPECT_TRUE(o.uid == 7 && o.gid == 8 && o.user == "seven" && o.group.empty());
    }
  }
  // Stops the test if the file was not found, since -1 would be used as an index further down.
  ASSERT_GE(file, 0);
  // By name a-link would come first, but it has to follow the file it refers to.
  EXPECT_EQ(link, file + 1);
  EXPECT_EQ(reader.hardLinkTo(link), file);
  EXPECT_EQ(vemrik::extractBuffers(archive)[size_t(file)].bytes, bytes);

  // One stream keeps none of it.
  vemrik::ArchiveWriter single(mem, quiet, vemrik::WriterOptions());
  // Default options make a single stream, and adding a directory to it throws at once, before any
  // output is started.
  EXPECT_THROW(single.addDirectory("d"), vemrik::Error);
}

// The table of files that are all empty but the first (of 4 bytes, in one
// block), with what a case makes of it, as read back for those sizes.
vemrik::BlockTable readBack(const vemrik::BlockTable& table, const std::vector<int64_t>& sizes) {
  std::string bytes;
  vemrik::StringSink sink(bytes);
  vemrik::ByteWriter out(sink);
  vemrik::writeBlockTable(out, table);
  // Flushed before the bytes are measured and read, so that the reader gets the whole table.
  out.flush();
  vemrik::BufferSource in(bytes);
  return vemrik::readBlockTable(in, 0, int64_t(bytes.size()), sizes);
}

TEST(BackupArchive, ImpossibleEntriesAreRefused) {
  using vemrik::Special;
  // The sizes are handed to the reader beside the table, and the specials are checked against
  // them: only file 0 has bytes, so only the other three can be links or directories.
  const std::vector<int64_t> sizes = {4, 0, 0, 0};
  vemrik::BlockTable good;
  good.blockSize = 4096;
  good.blocks.push_back({4, 0, 0});
  // The fields are the file's index, its kind, the target of a symbolic link, and the file a hard
  // link refers to, -1 for other kinds. Indices ascend.
  good.specials = {{1, EntryKind::symbolicLink, "x", -1}, {2, EntryKind::directory, "", -1},
                   {3, EntryKind::hardLink, "", 0}};
  good.owners = {{1, 2, "u", "g"}};
  // Owners are numbered from 1 in this list and 0 means none, so with one owner listed a 2 is out
  // of range.
  good.ownerOf = {1, 0, 1, 1};
  // The unchanged table must be read back whole; otherwise the refusals below could come from
  // something other than the change.
  const vemrik::BlockTable read = readBack(good, sizes);
  ASSERT_EQ(read.specials.size(), 3u);
  EXPECT_EQ(read.specials[0].target, "x");
  EXPECT_EQ(read.specials[2].first, 0);
  EXPECT_EQ(read.owners[0].group, "g");
  EXPECT_EQ(read.ownerOf, good.ownerOf);

  // Each change starts from the good table and aims at one rule. The directory with bytes, for
  // example, is inserted in front because its index 0 comes before 1, which keeps the entries in
  // order and leaves its 4 bytes as the reason to refuse it.
  const struct {
    const char* what;
    void (*change)(vemrik::BlockTable&);
  } cases[] = {
      {"a directory with bytes", [](vemrik::BlockTable& t) { t.specials.insert(t.specials.begin(), {0, EntryKind::directory, "", -1}); }},
      {"an index past the end", [](vemrik::BlockTable& t) { t.specials[2].file = 4; }},
      {"a hard link to itself", [](vemrik::BlockTable& t) { t.specials[2].first = 3; }},
      {"a hard link to a later file", [](vemrik::BlockTable& t) { t.specials[1] = {2, EntryKind::hardLink, "", 3}; }},
      {"a hard link to a link", [](vemrik::BlockTable& t) { t.specials[2].first = 1; }},
      {"a kind unknown", [](vemrik::BlockTable& t) { t.specials[1].kind = EntryKind(9); }},
      {"a link without a target", [](vemrik::BlockTable& t) { t.specials[0].target.clear(); }},
      {"a target with a NUL", [](vemrik::BlockTable& t) { t.specials[0].target = std::string("a\0b", 3); }},
      {"entries out of order", [](vemrik::BlockTable& t) { std::swap(t.specials[0], t.specials[1]); }},
      {"an owner not listed", [](vemrik::BlockTable& t) { t.ownerOf[1] = 2; }},
      {"owners for fewer files", [](vemrik::BlockTable& t) { t.ownerOf.pop_back(); }},
  };
  for (const auto& c : cases) {
    vemrik::BlockTable bad = good;
    c.change(bad);
    try {
      readBack(bad, sizes);
      ADD_FAILURE() << c.what << " was read";
    } catch (const vemrik::Error& e) {
      EXPECT_EQ(e.kind(), vemrik::ErrorKind::damaged) << c.what;
      // The message is the same for every case, so it does not tell which rule refused the table;
      // c.what names the case when a check fails.
      EXPECT_TRUE(contains(e.what(), "block table does not check")) << c.what << ": " << e.what();
    }
  }
}

}  // namespace
