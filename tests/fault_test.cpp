// SPDX-License-Identifier: GPL-3.0-or-later
// The program under faults and at the limits of the format: a full file
// system, too little memory, many files, deep trees, names of every byte the
// header holds, and files at the 2 GiB bound. Each ends with a clear message
// and exit status 1 where it fails, and nothing is lost.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "e2e.h"

namespace {

// A file system of the given size at t/small, when the tests run as root and
// may mount one; unmounted when the object goes away.
class SmallFileSystem {
  std::string dir;
  bool mounted = false;

 public:
  SmallFileSystem(const TempDir& t, const char* size) : dir(t / "small") {
    if (getuid() != 0) return;
    mounted = runShell("mkdir small && mount -t tmpfs -o size=" + std::string(size) + " tmpfs small", t.path())
                  .status == 0;
  }
  ~SmallFileSystem() {
    if (mounted) runShell("umount '" + dir + "'", "/");
  }
  bool ready() const { return mounted; }
};

TEST(Faults, FullFileSystem) {
  TempDir t;
  SmallFileSystem small(t, "300k");
  if (!small.ready()) GTEST_SKIP() << "needs root to mount a small file system";
  writeFile(t / "big", randomBytes(1000000, 2));
  writeFile(t / "small/arc.vemrik", kOlderArchive);
  RunResult r = runVemrik({"-0", "small/arc", "big"}, t.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.out, "No space left on device")) << r.out;
  EXPECT_EQ(readFile(t / "small/arc.vemrik"), kOlderArchive);
  EXPECT_EQ(runShell("ls -A small", t.path()).out, "arc.vemrik\n");

  // Extraction onto it: the file that does not fit is not left behind.
  writeFile(t / "in/fits", "a small file");
  writeFile(t / "in/toobig", randomBytes(400000, 3));
  ASSERT_EQ(runVemrik({"-0", "arc", "in"}, t.path()).status, 0);
  r = runVemrik({"-d", "arc.vemrik", "small/out"}, t.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.out, "small/out/in/toobig: No space left on device")) << r.out;
  EXPECT_EQ(readFile(t / "small/out/in/fits"), "a small file");
  EXPECT_EQ(runShell("ls -A small/out/in", t.path()).out, "fits\n");
}

TEST(Faults, TooLittleMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer's own reservations exceed any such limit";
#endif
  TempDir t;
  writeFile(t / "text", sampleText(5000));
  writeFile(t / "text.vemrik", kOlderArchive);
  const RunResult r = runShell("ulimit -v 150000 && exec \"$VEMRIK\" -5 text", t.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.out, "Out of memory")) << r.out;
  EXPECT_EQ(readFile(t / "text.vemrik"), kOlderArchive);
  EXPECT_EQ(runShell("ls -A", t.path()).out, "text\ntext.vemrik\n");
}

TEST(Faults, TenThousandFilesInOneTree) {
  TempDir t;
  ASSERT_EQ(runShell("mkdir -p tree && cd tree && seq 1 10000 | while read i; do echo \"file $i\" > f$i; done",
                     t.path())
                .status,
            0);
  RunResult r = runVemrik({"-1", "arc", "tree"}, t.path());
  ASSERT_EQ(r.status, 0) << r.out.substr(0, 2000);
  EXPECT_TRUE(contains(r.out, "with 10000 file(s)"));
  r = runShell("\"$VEMRIK\" -d arc.vemrik out >/dev/null && diff -r tree out/tree", t.path());
  EXPECT_EQ(r.status, 0) << r.out.substr(0, 2000);
}

TEST(Faults, TreeAHundredLevelsDeep) {
  TempDir t;
  std::string path = "deep";
  for (int i = 0; i < 100; ++i) path += "/d" + std::to_string(i);
  writeFile(t / (path + "/leaf"), "at the bottom");
  ASSERT_EQ(runVemrik({"-2", "arc", "deep"}, t.path()).status, 0);
  const RunResult r = runShell("\"$VEMRIK\" -d arc.vemrik out >/dev/null && diff -r deep out/deep", t.path());
  EXPECT_EQ(r.status, 0) << r.out;
}

// Every byte but NUL and '/' (which no file name holds) and TAB, CR, LF and
// 0x1A (which the header cannot). A backslash separates directories when
// extracting, so it has a test of its own.
TEST(Faults, NamesOfEveryByteTheHeaderHolds) {
  TempDir t;
  std::string all;
  for (int c = 1; c < 256; ++c)
    if (c != '/' && c != '\t' && c != '\r' && c != '\n' && c != 0x1a && c != '\\' && c != '.') all += char(c);
  all += ".x";
  const std::string first = all.substr(0, 120), second = all.substr(120);
  writeFile(t / ("in/" + first), "first");
  writeFile(t / ("in/" + second), "second");
  writeFile(t / "in/back\\slash", "split");
  RunResult r = runVemrik({"-1", "arc", "in"}, t.path());
  ASSERT_EQ(r.status, 0) << r.out;
  r = runVemrik({"-d", "arc.vemrik", "out"}, t.path());
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(readFile(t / ("out/in/" + first)), "first");
  EXPECT_EQ(readFile(t / ("out/in/" + second)), "second");
  EXPECT_EQ(readFile(t / "out/in/back/slash"), "split");
}

// Files at the bound of the header's sizes: 2 GiB - 1 is stored and restored
// (a sparse file, so that it costs no disk), 2 GiB is refused.
TEST(Faults, FilesAtTheTwoGigabyteBound) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "minutes of plain I/O under the sanitizers; the release build runs it";
#endif
  TempDir t;
  ASSERT_EQ(runShell("truncate -s 2147483647 largest && truncate -s 2G toolarge", t.path()).status, 0);
  RunResult r = runVemrik({"-0", "arc", "toolarge"}, t.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.out, "toolarge: too large (2 GiB or more), skipping...")) << r.out;
  EXPECT_FALSE(fileExists(t / "arc.vemrik"));
  r = runVemrik({"-0", "arc", "largest"}, t.path());
  ASSERT_EQ(r.status, 0) << r.out.substr(r.out.size() > 500 ? r.out.size() - 500 : 0);
  r = runShell("\"$VEMRIK\" -d arc.vemrik out >/dev/null && cmp largest out/largest && rm -f arc.vemrik out/largest",
               t.path());
  EXPECT_EQ(r.status, 0) << r.out;
}

}  // namespace
