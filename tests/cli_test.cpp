// SPDX-License-Identifier: GPL-3.0-or-later
// The command line, the archive header and the per-file loop, through the real
// binary: exact archive bytes, option and name rules, round trips of a tree,
// and comparison with files on disk.
#include <gtest/gtest.h>

#include <string>

#include "e2e.h"

namespace {

const std::string kHeader0 = std::string("vemrik -0 +crc\r\n");
const std::string kPlainHeader0 = std::string("vemrik -0\r\n");

// Writes a tree with empty files, nested directories, spaces and non-ASCII
// bytes in names.
void makeTree(const TempDir& t) {
  writeFile(t / "tree/a.txt", sampleText(20000));
  writeFile(t / "tree/empty", "");
  writeFile(t / "tree/sub/with space.txt", "spaces in the name\n");
  writeFile(t / "tree/sub/deeper/caf\xc3\xa9 \xff.bin", randomBytes(9000, 3));
  writeFile(t / "tree/sub/deeper/also empty", "");
}

}  // namespace

TEST(Archive, ExactBytesAtLevelZero) {
  TempDir t;
  writeFile(t / "abc", "abc");
  writeFile(t / "e", "");
  const RunResult r = runVemrik({"-0", "--keep-order", "out", "abc", "e"}, t.path());
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(asPlainFormat(readFile(t / "out.vemrik"), 2),
            kPlainHeader0 + "3\tabc\r\n0\te\r\n\x1a" + std::string("\0\0\0\0\3abc", 8));
  EXPECT_TRUE(contains(r.out, "Creating archive out.vemrik with 2 file(s)...\n"));
  EXPECT_TRUE(contains(r.out, "abc 3 -> 8\n"));
  EXPECT_TRUE(contains(r.out, "e 0 -> 0\n"));
  // The total counts the archive whole: 32 bytes, the marker's 5 and the 60
  // of its checksums.
  EXPECT_TRUE(contains(r.out, "3 -> 97\n"));
  EXPECT_TRUE(contains(r.out, "Time "));
}

TEST(Archive, EmptyFilesAtLevelOneWriteOnlyTheFlushByte) {
  TempDir t;
  writeFile(t / "e", "");
  ASSERT_EQ(runVemrik({"-1", "e"}, t.path()).status, 0);
  const std::string a = asPlainFormat(readFile(t / "e.vemrik"), 1);
  EXPECT_EQ(a.substr(0, a.size() - 1), "vemrik -1\r\n0\te\r\n\x1a");
  EXPECT_EQ(a.size(), 18u);
}

TEST(Archive, StoredNamesStartAtTheLastComponent) {
  TempDir t;
  writeFile(t / "d1/sub/x/y.txt", "y");
  writeFile(t / "d1/sub/z", "zz");
  ASSERT_EQ(runVemrik({"-0", "arc", "d1/sub/", "d1/sub/z"}, t.path()).status, 0);
  const std::string a = readFile(t / "arc.vemrik");
  // A directory's files keep the directory's own name; a name given twice is stored twice.
  EXPECT_EQ(a.substr(0, a.find('\x1a')), kHeader0 + "1\tsub/x/y.txt\r\n2\tsub/z\r\n2\tz\r\n");
}

TEST(Options, UsageAndInvalidOptions) {
  TempDir t;
  RunResult r = runVemrik({}, t.path());
  EXPECT_TRUE(contains(r.out, "To compress or extract, drop a file or folder on the vemrik icon.\n"));
  EXPECT_TRUE(contains(r.out, "  vemrik file                      (level -5, pause when done)\n"));
  EXPECT_TRUE(contains(r.out, "To view contents: more < archive.vemrik\n\n"));
  // Nothing was dropped on the program, so it does not wait.
  EXPECT_FALSE(contains(r.out, "Close this window"));
  EXPECT_EQ(r.status, 1);

  // A valid option clears the pause.
  r = runVemrik({"-d"}, t.path());
  EXPECT_TRUE(contains(r.out, "To extract or compare:"));
  EXPECT_FALSE(contains(r.out, "Close this window"));

  const std::string others =
      "and -l, -t, -u, -f, -c, -q, -v, -T N, -B[SIZE], --memory=SIZE, --name=NAME, --keep-order,\n"
      "--no-recompress, --read-all, --at=VERSION, --versions, -h, -V and -- (vemrik --help tells more)\n\n";
  r = runVemrik({"-x"}, t.path());
  EXPECT_EQ(r.out, "unknown option -x\nValid options are -0 through -9 or -d\n" + others +
                       "\nClose this window or press ENTER to continue...\n");
  EXPECT_EQ(r.status, 1);

  // Longer ones are refused too, never taken for a name.
  r = runVemrik({"-dx", "y"}, t.path());
  EXPECT_EQ(r.out, "unknown option -dx\nValid options are -0 through -9 or -d\n" + others);
  EXPECT_EQ(r.status, 1);
}

TEST(Options, SingleArgumentCompressesOrExtractsBesideIt) {
  TempDir t;
  writeFile(t / "in/photo.txt", "picture");
  RunResult r = runVemrik({"in/photo.txt"}, t.path());
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, "Creating archive in/photo.txt.vemrik with 1 file(s)"));
  EXPECT_TRUE(contains(r.out, "Close this window"));
  ASSERT_TRUE(fileExists(t / "in/photo.txt.vemrik"));

  // Any case of the extension marks an archive; it extracts next to itself.
  ASSERT_EQ(runShell("mv in/photo.txt.vemrik in/photo.VEMRIK && mv in/photo.txt photo.txt", t.path()).status, 0);
  r = runVemrik({"in/photo.VEMRIK"}, t.path());
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, "Extracting 1 file(s) from in/photo.VEMRIK -5\n"));
  EXPECT_EQ(readFile(t / "in/photo.txt"), "picture");
  EXPECT_TRUE(contains(r.out, "Close this window"));

  // Exactly ".vemrik" is not an archive name.
  writeFile(t / ".vemrik", "dot");
  r = runVemrik({"-0", ".vemrik"}, t.path());
  EXPECT_TRUE(contains(r.out, "Creating archive .vemrik.vemrik")) << r.out;
}

TEST(Options, FirstArgumentNamesTheArchive) {
  TempDir t;
  writeFile(t / "b", "bee");
  writeFile(t / "c", "sea");
  RunResult r = runVemrik({"-2", "a", "b", "c", "missing"}, t.path());
  EXPECT_TRUE(contains(r.out, "Creating archive a.vemrik with 2 file(s)")) << r.out;
  EXPECT_FALSE(contains(r.out, "a: not found"));
  EXPECT_TRUE(contains(r.out, "missing: not found, skipping...\n"));
  EXPECT_EQ(r.status, 1);

  // Extraction takes the header's level; the second name is the target.
  r = runVemrik({"a.vemrik", "other"}, t.path());
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, "Extracting 2 file(s) from a.vemrik -2\n"));
  EXPECT_EQ(readFile(t / "other/b"), "bee");
  EXPECT_EQ(readFile(t / "other/c"), "sea");
}

TEST(Header, DamagedHeadersAreRefused) {
  TempDir t;
  struct Case {
    const char* bytes;
    size_t length;
    const char* message;
  } cases[] = {
      {"", 0, "x.vemrik: not a vemrik file\n"},
      {"vemrok -5\r\n\x1a", 12, "x.vemrik: not a vemrik file\n"},
      {"vemrik -5\r\n3 notab\r\n\x1a", 21, "x.vemrik: header corrupted at 21\n"},
      {"vemrik -5\r\n-4\tneg\r\n\x1a", 20, "x.vemrik: header corrupted at 11\n"},
      {"vemrik -5\r\n9999999999\tbig\r\n\x1a", 28, "x.vemrik: header corrupted at 11\n"},
  };
  for (const Case& c : cases) {
    writeFile(t / "x.vemrik", std::string(c.bytes, c.length));
    const RunResult r = runVemrik({"-d", "x.vemrik", "out"}, t.path());
    EXPECT_TRUE(contains(r.out, c.message)) << c.message << " in: " << r.out;
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(fileExists(t / "out"));
  }
  // A level digit outside 0..9 means level 5, and a note says so.
  writeFile(t / "x.vemrik", std::string("vemrik -x\r\n\x1a", 12));
  const RunResult r = runVemrik({"-d", "x.vemrik"}, t.path());
  EXPECT_TRUE(contains(r.out, "x.vemrik: the level is not a digit 0-9, so level 5 is taken\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "Extracting 0 file(s) from x.vemrik -5\n")) << r.out;
}

class TreeRoundTrip : public testing::TestWithParam<const char*> {};

TEST_P(TreeRoundTrip, ExtractsThenComparesIdentical) {
  TempDir t;
  makeTree(t);
  RunResult r = runVemrik({GetParam(), "arc", "tree"}, t.path());
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, "with 5 file(s)"));

  r = runVemrik({"-d", "arc.vemrik", "x"}, t.path());
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, "Created directory x/tree/sub/deeper\n"));
  EXPECT_TRUE(contains(r.out, "Extracting x/tree/empty 0 -> done\n"));
  ASSERT_EQ(runShell("diff -r tree x/tree", t.path()).status, 0);

  // Existing files are only compared.
  r = runVemrik({"-d", "arc.vemrik", "x"}, t.path());
  EXPECT_EQ(r.status, 0) << r.out;
  size_t identical = 0;
  for (size_t at = 0; (at = r.out.find(" -> identical\n", at)) != std::string::npos; ++at) ++identical;
  EXPECT_EQ(identical, 5u) << r.out;

  writeFile(t / "x/tree/sub/with space.txt", "spaces in the game\n");
  writeFile(t / "x/tree/empty", "!");
  r = runVemrik({"-d", "arc.vemrik", "x"}, t.path());
  EXPECT_TRUE(contains(r.out, "differ at 14: file=103 archive=110\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "Comparing x/tree/empty 0 -> file is longer\n")) << r.out;
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(readFile(t / "x/tree/empty"), "!");

  // A shorter file differs where it ends.
  writeFile(t / "x/tree/a.txt", sampleText(100));
  r = runVemrik({"-d", "arc.vemrik", "x"}, t.path());
  EXPECT_TRUE(contains(r.out, "differ at 100: file=-1 archive=")) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Levels, TreeRoundTrip, testing::Values("-0", "-3"));

TEST(Archive, FilesLargerThanABlockSplitIntoBlocks) {
  TempDir t;
  // 4 MiB blocks at level 0: three blocks, each with its own 5-byte frame.
  const std::string data = randomBytes((8u << 20) + 1000, 11);
  writeFile(t / "big", data);
  RunResult r = runVemrik({"-0", "big"}, t.path());
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string a = asPlainFormat(readFile(t / "big.vemrik"), 1);
  const size_t body = a.find('\x1a') + 1;
  EXPECT_EQ(a.size() - body, data.size() + 3 * 5);
  EXPECT_EQ(a.substr(body, 5), std::string("\0\0\x40\0\0", 5));
  EXPECT_EQ(a.substr(body + 5 + (4u << 20), 5), std::string("\0\0\x40\0\0", 5));
  EXPECT_EQ(a.substr(body + 10 + (8u << 20), 5), std::string("\0\0\0\x03\xe8", 5));
  ASSERT_EQ(runShell("mkdir x && \"$VEMRIK\" -d big.vemrik x && cmp big x/big", t.path()).status, 0);
}

TEST(Archive, RealExecutableUsesExecutableSegments) {
  TempDir t;
  // The code of the program under test, without the debugging sections a
  // sanitizer build carries.
  ASSERT_EQ(runShell("objcopy -O binary --only-section=.text \"$VEMRIK\" prog", t.path()).status, 0);
  ASSERT_EQ(runVemrik({"-0", "prog"}, t.path()).status, 0);
  // Walk the frames of the stored stream: type byte, big-endian length, payload.
  const std::string a = asPlainFormat(readFile(t / "prog.vemrik"), 1);
  size_t at = a.find('\x1a') + 1;
  long exeBytes = 0, plain = 0;
  while (at + 5 <= a.size()) {
    const int type = a[at];
    long n = 0;
    for (int i = 1; i <= 4; ++i) n = n << 8 | (a[at + i] & 255);
    at += 5 + n + (type == 2 ? 8 : 0);
    plain += n;
    if (type == 2) exeBytes += n;
  }
  EXPECT_EQ(at, a.size());
  EXPECT_EQ(plain, long(readFile(t / "prog").size()));
  EXPECT_GT(exeBytes, plain / 4);
  EXPECT_EQ(runShell("mkdir x && \"$VEMRIK\" -d prog.vemrik x && cmp prog x/prog", t.path()).status, 0);
}

TEST(Archive, WalksDoNotFollowLinkedDirectories) {
  TempDir t;
  writeFile(t / "tree/f", "file");
  writeFile(t / "elsewhere/g", "linked file");
  ASSERT_EQ(runShell("ln -s .. tree/loop && ln -s ../elsewhere/g tree/g && ln -s tree top", t.path()).status, 0);
  // A link named on the command line is followed; inside the walk a link to a
  // directory is left out and a link to a file is archived by its content.
  const RunResult r = runVemrik({"-0", "arc", "top"}, t.path());
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string a = readFile(t / "arc.vemrik");
  EXPECT_EQ(a.substr(0, a.find('\x1a')), kHeader0 + "4\ttop/f\r\n11\ttop/g\r\n");
}
