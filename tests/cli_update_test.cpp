// SPDX-License-Identifier: GPL-3.0-or-later
// Updates through the real binary: versions that come back exactly as the
// tree was, files taken as unchanged by size and time and never read, the
// archives an update refuses and leaves byte for byte, the lock, an update
// cut off, and the listing of versions.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "e2e.h"

namespace {

namespace fs = std::filesystem;

// Everything a version must bring back of the tree below root, one line per
// entry in name order: kind, mode, modification time to the nanosecond, and
// the bytes, the link's target, or the first name of a hard-linked file.
std::string snapshot(const std::string& root) {
  std::map<std::string, struct stat> found;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    EXPECT_EQ(lstat(e.path().c_str(), &st), 0);
    found[e.path().string().substr(root.size())] = st;
  }
  std::map<ino_t, std::string> firstName;
  std::string s;
  for (const auto& [name, st] : found) {
    std::string what = S_ISLNK(st.st_mode) ? "link " + fs::read_symlink(root + name).string()
                       : S_ISDIR(st.st_mode) ? "dir"
                                             : "file " + readFile(root + name);
    if (S_ISREG(st.st_mode) && st.st_nlink > 1) what = "as " + firstName.emplace(st.st_ino, name).first->second;
    s += name + " " + std::to_string(st.st_mode & 07777) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec) + " " + what + "\n";
  }
  return s;
}

// Sets path's modification time to the nanosecond.
void setTime(const std::string& path, const struct timespec& mtime) {
  const struct timespec times[2] = {{0, UTIME_OMIT}, mtime};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

struct timespec timeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mtim;
}

RunResult update(const TempDir& t, std::vector<std::string> args) {
  args.insert(args.begin(), {"-1", "-u"});
  return runVemrik(args, t.path());
}

}  // namespace

TEST(Update, VersionsComeBackAsTheTreeWas) {
  TempDir t;
  writeFile(t / "tree/a.txt", sampleText(30000));
  writeFile(t / "tree/b.bin", randomBytes(5000, 1));
  writeFile(t / "tree/sub/c.txt", "c\n");
  ASSERT_EQ(runShell("ln -s a.txt tree/l && ln tree/a.txt tree/sub/h && mkdir tree/empty", t.path()).status, 0);
  std::vector<std::string> trees;
  RunResult r = update(t, {"arc.vemrik", "tree"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, "Updating archive arc.vemrik: version 1, 8 file(s), 3 to code...\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "\nversion 1: ")) << r.out;
  trees.push_back(snapshot(t / "tree"));

  // Edited, added, deleted, renamed; a new link and empty directory.
  writeFile(t / "tree/a.txt", sampleText(30000) + "more\n");
  writeFile(t / "tree/d.txt", "new\n");
  ASSERT_EQ(runShell("rm tree/b.bin && mv tree/sub/c.txt tree/sub/c2.txt && ln -s sub tree/l2 && mkdir tree/e2",
                     t.path())
                .status,
            0);
  r = update(t, {"arc.vemrik", "tree"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, "version 2, 10 file(s), ")) << r.out;
  trees.push_back(snapshot(t / "tree"));

  ASSERT_EQ(runShell("rm tree/l && rmdir tree/empty && echo changed > tree/d.txt", t.path()).status, 0);
  r = runVemrik({"-1", "-v", "-u", "arc.vemrik", "tree"}, t.path());
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, "version 3, 8 file(s), 1 to code...\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "2 file(s) unchanged by size and time")) << r.out;
  trees.push_back(snapshot(t / "tree"));

  for (int v = 1; v <= 3; ++v) {
    const std::string out = "v" + std::to_string(v);
    r = runVemrik({"-d", "--at=" + std::to_string(v), "arc.vemrik", out}, t.path());
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, ", version " + std::to_string(v) + " of 3\n")) << r.out;
    EXPECT_EQ(snapshot(t / (out + "/tree")), trees[size_t(v - 1)]) << "version " << v;
  }
  // A date after every version picks the last, here compared with its tree.
  r = runVemrik({"-d", "--at=2999-01-01", "arc.vemrik", "v3"}, t.path());
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, "Comparing v3/tree/d.txt 8 -> identical")) << r.out;

  r = runVemrik({"-t", "arc.vemrik"}, t.path());
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, "3 versions OK\n")) << r.out;

  r = runVemrik({"--versions", "arc.vemrik"}, t.path());
  EXPECT_EQ(r.status, 0) << r.out;
  const std::regex line(R"(\n      [123] \d{4}-\d\d-\d\d \d\d:\d\d:\d\d +[0-9]+ +[0-9]+ +[0-9]+ +[0-9]+)");
  EXPECT_EQ(std::distance(std::sregex_iterator(r.out.begin(), r.out.end(), line), std::sregex_iterator()), 3)
      << r.out;

  ASSERT_EQ(runVemrik({"-0", "plain.vemrik", "tree"}, t.path()).status, 0);
  const struct {
    std::vector<std::string> args;
    std::string message;
  } refused[] = {
      {{"-d", "--at=2", "plain.vemrik", "x"}, "plain.vemrik: the archive has one version"},
      {{"-d", "--at=4", "arc.vemrik", "x"}, "arc.vemrik: no version 4: the archive has versions 1 to 3"},
      {{"-l", "--at=1999-12-31T23:59", "arc.vemrik"}, "arc.vemrik: no version was made by 1999-12-31T23:59"},
      {{"-l", "--at=2027-13-01", "arc.vemrik"}, "--at takes a version number or a local time"},
      {{"-5", "--at=1", "new.vemrik", "tree"}, "--at picks the version that -d, -l or -t reads"},
  };
  for (const auto& c : refused) {
    r = runVemrik(c.args, t.path());
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_TRUE(contains(r.out, c.message)) << r.out;
  }
}

// A file of the same size and time is taken from the last version, unread;
// --read-all reads it.
TEST(Update, UnchangedFilesAreNotRead) {
  TempDir t;
  writeFile(t / "tree/same", "first");
  writeFile(t / "tree/other", "x");
  ASSERT_EQ(update(t, {"arc.vemrik", "tree"}).status, 0);
  const struct timespec was = timeOf(t / "tree/same");
  writeFile(t / "tree/same", "FIRST");
  setTime(t / "tree/same", was);
  RunResult r = update(t, {"arc.vemrik", "tree"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, "0 to code...")) << r.out;
  ASSERT_EQ(runVemrik({"-d", "arc.vemrik", "v2"}, t.path()).status, 0);
  EXPECT_EQ(readFile(t / "v2/tree/same"), "first");

  if (geteuid() != 0) {
    ASSERT_EQ(chmod((t / "tree/same").c_str(), 0), 0);
    setTime(t / "tree/same", was);
    r = update(t, {"arc.vemrik", "tree"});
    EXPECT_EQ(r.status, 0) << r.out;
    r = update(t, {"--read-all", "arc.vemrik", "tree"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(contains(r.out, "tree/same: Permission denied")) << r.out;
    ASSERT_EQ(chmod((t / "tree/same").c_str(), 0644), 0);
    setTime(t / "tree/same", was);
  }
  r = update(t, {"--read-all", "arc.vemrik", "tree"});
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_EQ(runVemrik({"-d", "arc.vemrik", "v3"}, t.path()).status, 0);
  EXPECT_EQ(readFile(t / "v3/tree/same"), "FIRST");
}

// What cannot be updated is refused and left byte for byte as it was.
TEST(Update, RefusesWhatItCannotUpdate) {
  TempDir t;
  writeFile(t / "f", sampleText(2000));
  ASSERT_EQ(runVemrik({"-1", "single.vemrik", "f"}, t.path()).status, 0);
  writeFile(t / "text.vemrik", "just some text\n");
  ASSERT_EQ(update(t, {"damaged.vemrik", "f"}).status, 0);
  std::string damaged = readFile(t / "damaged.vemrik");
  damaged[11] ^= 0x20;  // "+crc" on the first line, which the header's checksum covers
  writeFile(t / "damaged.vemrik", damaged);
  ASSERT_EQ(update(t, {"locked.vemrik", "f"}).status, 0);

  const int held = open((t / "locked.vemrik").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
  const struct {
    std::string archive;
    std::string message;
  } cases[] = {
      {"single.vemrik", "single.vemrik: a single-stream archive takes no versions"},
      {"text.vemrik", "text.vemrik: not a vemrik file\n"},
      {"damaged.vemrik", "damaged.vemrik: header damaged"},
      {"locked.vemrik", "locked.vemrik: another run is updating it\n"},
  };
  writeFile(t / "g", "new file");
  for (const auto& c : cases) {
    const std::string before = readFile(t / c.archive);
    const RunResult r = update(t, {c.archive, "f", "g"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(contains(r.out, c.message)) << r.out;
    EXPECT_FALSE(contains(r.out, "Updating archive")) << r.out;
    EXPECT_TRUE(readFile(t / c.archive) == before) << c.archive;
  }
  close(held);
}

// The bytes of an update cut off before its end count for nothing: the
// archive reads as its version before, and the next update goes on from it.
TEST(Update, CutOffUpdateLeavesTheVersionBefore) {
  TempDir t;
  writeFile(t / "tree/a", sampleText(4000));
  ASSERT_EQ(update(t, {"arc.vemrik", "tree"}).status, 0);
  const size_t first = readFile(t / "arc.vemrik").size();
  writeFile(t / "tree/b", randomBytes(3000, 2));
  ASSERT_EQ(update(t, {"arc.vemrik", "tree"}).status, 0);
  const std::string both = readFile(t / "arc.vemrik");
  ASSERT_GT(both.size(), first + 2);
  writeFile(t / "arc.vemrik", both.substr(0, (first + both.size()) / 2));

  RunResult r = runVemrik({"-d", "arc.vemrik", "out"}, t.path());
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, "arc.vemrik: its last update was cut off")) << r.out;
  EXPECT_EQ(readFile(t / "out/tree/a"), sampleText(4000));
  EXPECT_FALSE(fileExists(t / "out/tree/b"));

  r = update(t, {"arc.vemrik", "tree"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, "arc.vemrik: its last update was cut off; going on from version 1\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "version 2, 3 file(s), 1 to code...")) << r.out;
  r = runVemrik({"-d", "arc.vemrik", "again"}, t.path());
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(readFile(t / "again/tree/b"), randomBytes(3000, 2));
  r = runVemrik({"--versions", "arc.vemrik"}, t.path());
  EXPECT_TRUE(contains(r.out, "\n      2 ")) << r.out;
  EXPECT_FALSE(contains(r.out, "\n      3 ")) << r.out;
}

// A write that fails, here past the size a file may have, cuts the archive
// back as it was; a new archive leaves nothing behind.
TEST(Update, AFailedWriteLeavesTheArchiveAsItWas) {
  TempDir t;
  writeFile(t / "tree/a", "small");
  ASSERT_EQ(update(t, {"arc.vemrik", "tree"}).status, 0);
  const std::string before = readFile(t / "arc.vemrik");
  ASSERT_LT(before.size(), 4096u);
  writeFile(t / "tree/b", randomBytes(100000, 3));
  for (const std::string archive : {"arc.vemrik", "new.vemrik"}) {
    const RunResult r =
        runShell("trap '' XFSZ; ulimit -f 8; exec \"$VEMRIK\" -1 -u " + archive + " tree", t.path());
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(contains(r.out, ": File too large\n")) << r.out;
  }
  EXPECT_TRUE(readFile(t / "arc.vemrik") == before);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(t.path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"arc.vemrik", "tree"}));
}

// A block archive made by compression is its own version 1, of no date.
TEST(Update, ABlockArchiveGrowsFromItsFirstVersion) {
  TempDir t;
  writeFile(t / "tree/a", "aaa\n");
  ASSERT_EQ(runVemrik({"-1", "-B", "arc", "tree"}, t.path()).status, 0);
  writeFile(t / "tree/b", "bbb\n");
  RunResult r = runVemrik({"-u", "arc.vemrik", "tree"}, t.path());
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, "version 2, 3 file(s), 1 to code...")) << r.out;
  r = runVemrik({"--versions", "arc.vemrik"}, t.path());
  EXPECT_TRUE(contains(r.out, "\n      1 -                          1            4            4 ")) << r.out;
  ASSERT_EQ(runVemrik({"-d", "--at=1", "arc.vemrik", "v1"}, t.path()).status, 0);
  EXPECT_EQ(readFile(t / "v1/tree/a"), "aaa\n");
  EXPECT_FALSE(fileExists(t / "v1/tree/b"));
}
