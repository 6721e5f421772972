// SPDX-License-Identifier: GPL-3.0-or-later
// What the archive's checksums and atomic outputs guarantee: damage is
// reported with the right word and leaves nothing wrong on disk, archives of
// the plain format still extract, an interrupted run leaves no partial file,
// and file modes and times come back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "archive/crc32.h"
#include "e2e.h"

namespace {

// Bytes of the trailer of an archive of n files.
size_t trailerBytes(size_t n) { return 20 + 20 * n; }

void writeInputs(const TempDir& t) {
  writeFile(t / "in/text", sampleText(20000));
  writeFile(t / "in/noise", randomBytes(3000, 4));
  writeFile(t / "in/more", sampleText(7000).substr(3000));
}

// True if every file under out/in that exists equals its original, and no
// temporary file is left.
::testing::AssertionResult nothingWrongOnDisk(const TempDir& t) {
  for (const char* name : {"text", "noise", "more"}) {
    const std::string out = t / ("out/in/" + std::string(name));
    if (fileExists(out) && readFile(out) != readFile(t / ("in/" + std::string(name))))
      return ::testing::AssertionFailure() << "out/in/" << name << " is wrong";
  }
  const RunResult parts = runShell("find . -name '*.part'", t.path());
  if (!parts.out.empty()) return ::testing::AssertionFailure() << "left behind: " << parts.out;
  return ::testing::AssertionSuccess();
}

struct Damage {
  const char* name;
  const char* word;  // what the report must say
  // Changes an archive whose header is h bytes and whose trailer is r bytes.
  std::string (*apply)(std::string a, size_t h, size_t r);
};

std::string flipAt(std::string a, size_t at) {
  a[at] = char(a[at] ^ 0x20);
  return a;
}

const Damage damages[] = {
    {"cut1", "archive is truncated", [](std::string a, size_t, size_t) { return a.substr(0, a.size() - 1); }},
    {"cut2", "archive is truncated", [](std::string a, size_t, size_t) { return a.substr(0, a.size() - 2); }},
    {"cut3", "archive is truncated", [](std::string a, size_t, size_t) { return a.substr(0, a.size() - 3); }},
    {"cut4", "archive is truncated", [](std::string a, size_t, size_t) { return a.substr(0, a.size() - 4); }},
    {"cut16", "archive is truncated", [](std::string a, size_t, size_t) { return a.substr(0, a.size() - 16); }},
    {"header", "header damaged", [](std::string a, size_t h, size_t) { return flipAt(a, h - 8); }},
    {"stream10", "damaged",
     [](std::string a, size_t h, size_t r) { return flipAt(a, h + (a.size() - h - r) / 10); }},
    {"stream50", "damaged",
     [](std::string a, size_t h, size_t r) { return flipAt(a, h + (a.size() - h - r) / 2); }},
    {"stream90", "damaged",
     [](std::string a, size_t h, size_t r) { return flipAt(a, h + (a.size() - h - r) * 9 / 10); }},
    {"trailer", "damaged", [](std::string a, size_t, size_t r) { return flipAt(a, a.size() - r / 2); }},
    {"appended", "damaged", [](std::string a, size_t, size_t) { return a + "extra bytes"; }},
};

class DamagedArchive : public ::testing::TestWithParam<int> {};

TEST_P(DamagedArchive, IsReportedAndLeavesNothingWrong) {
  TempDir t;
  writeInputs(t);
  const std::string level = "-" + std::to_string(GetParam());
  ASSERT_EQ(runVemrik({level, "arc", "in"}, t.path()).status, 0);
  const std::string whole = readFile(t / "arc.vemrik");
  const size_t header = whole.find('\x1a') + 1;
  const size_t trailer = trailerBytes(3);
  RunResult r = runVemrik({"-d", "arc.vemrik", "out"}, t.path());
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_FALSE(contains(r.out, "checksums")) << r.out;
  EXPECT_EQ(runShell("diff -r in out/in", t.path()).status, 0);
  for (const Damage& d : damages) {
    writeFile(t / "bad.vemrik", d.apply(whole, header, trailer));
    runShell("rm -rf out", t.path());
    r = runVemrik({"-d", "bad.vemrik", "out"}, t.path());
    EXPECT_EQ(r.status, 1) << d.name << "\n" << r.out;
    EXPECT_TRUE(contains(r.out, d.word)) << d.name << "\n" << r.out;
    if (std::string(d.word) != "archive is truncated") {
      EXPECT_FALSE(contains(r.out, "truncated")) << d.name << r.out;
    }
    EXPECT_TRUE(nothingWrongOnDisk(t)) << d.name << "\n" << r.out;
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, DamagedArchive, ::testing::Values(0, 1, 5));

// Every cut near the end and in the header, and a trailer whose signature is
// overwritten, of an archive that says it carries checksums: extraction and
// testing both fail before anything is written, whatever a cut leaves of the
// coded stream's end.
class CutArchive : public ::testing::TestWithParam<int> {};

TEST_P(CutArchive, EveryCutFailsAndLeavesNothingWrong) {
  TempDir t;
  writeFile(t / "in/text", sampleText(3000));
  writeFile(t / "in/noise", randomBytes(500, 9));
  ASSERT_EQ(runVemrik({"-" + std::to_string(GetParam()), "arc", "in"}, t.path()).status, 0);
  const std::string whole = readFile(t / "arc.vemrik");
  const size_t header = whole.find('\x1a') + 1;
  const size_t trailer = trailerBytes(2);
  struct Variant {
    std::string name, bytes;
    const char* word;
  };
  std::vector<Variant> variants;
  for (size_t cut = 1; cut <= trailer + 24; ++cut)
    variants.push_back({"cut" + std::to_string(cut), whole.substr(0, whole.size() - cut), "archive is truncated"});
  std::string signature = whole;
  signature.replace(whole.size() - trailer, 16, 16, 'x');
  variants.push_back({"signature", signature, "archive damaged"});
  for (size_t at : {size_t(5), size_t(12), header / 2, header - 1})
    variants.push_back({"header" + std::to_string(at), whole.substr(0, at), "archive is truncated"});
  for (const Variant& v : variants) writeFile(t / ("bad/" + v.name + ".vemrik"), v.bytes);
  // One shell runs them all: for each, the exit statuses of -d and -t, the
  // report's words, and any extracted file that differs from its original.
  const RunResult r = runShell(
      "for a in bad/*.vemrik; do rm -rf out; n=$(basename $a .vemrik);"
      " \"$VEMRIK\" -d $a out >log 2>&1; d=$?; \"$VEMRIK\" -t $a >>log 2>&1; echo \"$n $d $?\";"
      " grep -o 'archive is truncated\\|archive damaged\\|not a vemrik file' log | sort -u | sed \"s/^/$n: /\";"
      " for f in text noise; do [ ! -e out/in/$f ] || cmp -s out/in/$f in/$f || echo \"$n: wrong $f\"; done;"
      " find out -name '*.part' 2>/dev/null | sed \"s/^/$n: left /\"; done",
      t.path());
  for (const Variant& v : variants) {
    EXPECT_TRUE(contains(r.out, "\n" + v.name + " 1 1\n") || r.out.rfind(v.name + " 1 1\n", 0) == 0)
        << v.name << " did not fail in both";
    EXPECT_TRUE(contains(r.out, v.name + ": " + v.word + "\n")) << v.name << " is not reported as " << v.word;
    EXPECT_FALSE(contains(r.out, v.name + ": wrong")) << v.name;
    EXPECT_FALSE(contains(r.out, v.name + ": left")) << v.name;
  }
  // A cut header is cut, not another kind of file.
  EXPECT_FALSE(contains(r.out, "not a vemrik file")) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Levels, CutArchive, ::testing::Values(0, 1, 5));

TEST(Integrity, ArchiveWithoutTrailerStillExtracts) {
  TempDir t;
  writeInputs(t);
  ASSERT_EQ(runVemrik({"-2", "arc", "in"}, t.path()).status, 0);
  const std::string whole = asPlainFormat(readFile(t / "arc.vemrik"), 3);
  writeFile(t / "plain.vemrik", whole);
  RunResult r = runVemrik({"-d", "plain.vemrik", "out"}, t.path());
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, "plain.vemrik: carries no checksums")) << r.out;
  EXPECT_EQ(runShell("diff -r in out/in", t.path()).status, 0);
  // Without the trailer a cut is still told from the end of the stream.
  writeFile(t / "plain.vemrik", whole.substr(0, whole.size() - 16));
  r = runShell("rm -rf out && \"$VEMRIK\" -d plain.vemrik out", t.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.out, "archive is truncated")) << r.out;
}

TEST(Integrity, ModesAndTimesComeBack) {
  TempDir t;
  writeFile(t / "in/tool", "#!/bin/sh\necho hi\n");
  writeFile(t / "in/old", "old file");
  ASSERT_EQ(runShell("chmod 750 in/tool && chmod 4644 in/old && touch -d '2001-02-03 04:05:06.5' in/old", t.path())
                .status,
            0);
  ASSERT_EQ(runVemrik({"-1", "arc", "in"}, t.path()).status, 0);
  ASSERT_EQ(runVemrik({"-d", "arc.vemrik", "out"}, t.path()).status, 0);
  // Set-uid and set-gid are never restored.
  EXPECT_EQ(runShell("stat -c '%a %y' out/in/tool out/in/old | cut -c1-30", t.path()).out.substr(0, 4), "750 ");
  const RunResult old = runShell("stat -c '%a %y' out/in/old", t.path());
  EXPECT_TRUE(contains(old.out, "644 2001-02-03 04:05:06.5")) << old.out;
}

// As tar does: root gets the stored modes back (set-uid and set-gid aside),
// anyone else the stored modes less the umask. Run as nobody when the tests
// run as root.
TEST(Integrity, ModesFollowTheUmaskUnlessRoot) {
  TempDir t;
  writeFile(t / "in/open", "everyone may write");
  writeFile(t / "in/sticky", "sticky");
  ASSERT_EQ(runShell("chmod 777 in/open && chmod 1755 in/sticky", t.path()).status, 0);
  ASSERT_EQ(runVemrik({"-0", "arc", "in"}, t.path()).status, 0);
  const bool root = getuid() == 0;
  const std::string as = root ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
  ASSERT_EQ(runShell("chmod 755 . && mkdir -m 777 user", t.path()).status, 0);
  RunResult r = runShell("umask 027 && " + as + "\"$VEMRIK\" -d arc.vemrik user", t.path());
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(runShell("stat -c %a user/in/open user/in/sticky", t.path()).out, "750\n750\n");
  if (!root) return;
  r = runShell("umask 077 && \"$VEMRIK\" -d arc.vemrik admin", t.path());
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(runShell("stat -c %a admin/in/open admin/in/sticky", t.path()).out, "777\n1755\n");
}

// A marker or a trailer version this version does not know, in an archive
// whose checksums all match, is a later format: said as such, not taken for
// damage.
TEST(Integrity, UnknownMarkerOrTrailerVersionIsANewerVersion) {
  TempDir t;
  writeFile(t / "f", sampleText(500));
  ASSERT_EQ(runVemrik({"-1", "f"}, t.path()).status, 0);
  const std::string archive = readFile(t / "f.vemrik");
  ASSERT_EQ(archive.substr(9, 7), " +crc\r\n");
  const size_t header = archive.find('\x1a') + 1, start = archive.size() - trailerBytes(1);
  ASSERT_EQ(archive[start + 7], '\1');
  for (int change = 0; change < 2; ++change) {
    std::string a = archive;
    if (change == 0)
      a.replace(9, 5, " +zzz");
    else
      a[start + 7] = '\2';
    // The header's checksum, then the trailer's own, made anew.
    const auto put32 = [&a](size_t at, uint32_t x) {
      for (int k = 0; k < 4; ++k) a[at + size_t(k)] = char(x >> (8 * k) & 255);
    };
    vemrik::Crc32 crc;
    crc.add(a.data(), header);
    put32(start + 8, crc.value());
    vemrik::Crc32 own;
    own.add(a.data() + start, trailerBytes(1) - 4);
    put32(a.size() - 4, own.value());
    writeFile(t / "new.vemrik", a);
    for (const char* action : {"-d", "-t"}) {
      const RunResult r = runVemrik({action, "new.vemrik"}, t.path());
      EXPECT_EQ(r.status, 1) << change;
      EXPECT_TRUE(contains(r.out, "new.vemrik: made by a newer version of vemrik\n")) << change << r.out;
    }
  }
}

// Runs vemrik with the arguments and sends it the signal as soon as it prints
// a line that starts with the given text, the line of a file done while a
// large one is still being coded: no sleep decides whether the run is still
// going. The output ends with "status=N", the program's exit status.
RunResult interruptAt(const std::string& args, const std::string& line, const std::string& signal,
                      const std::string& cwd) {
  return runShell("{ sh -c 'echo $$; exec \"$VEMRIK\" " + args + " 2>&1'; echo status=$?; } | { read pid; " +
                      "while IFS= read -r line; do case $line in '" + line + "'*) kill -" + signal +
                      " $pid; break;; esac; done; cat; }",
                  cwd);
}

TEST(Integrity, InterruptedCompressionKeepsTheOldArchive) {
  TempDir t;
  writeFile(t / "small", sampleText(3000));
  writeFile(t / "big", randomBytes(1000000, 8));
  writeFile(t / "arc.vemrik", kOlderArchive);
  const RunResult r = interruptAt("-6 --keep-order arc small big", "small ", "TERM", t.path());
  EXPECT_TRUE(contains(r.out, "status=143")) << r.out;
  EXPECT_EQ(readFile(t / "arc.vemrik"), kOlderArchive);
  EXPECT_EQ(runShell("ls -A", t.path()).out, "arc.vemrik\nbig\nsmall\n");
}

// The file done before the signal stays; the one being decoded leaves nothing.
TEST(Integrity, InterruptedExtractionLeavesNoPartialFile) {
  TempDir t;
  writeFile(t / "in/a", sampleText(3000));
  writeFile(t / "in/big", randomBytes(150000, 8));
  ASSERT_EQ(runVemrik({"-6", "--keep-order", "arc", "in/a", "in/big"}, t.path()).status, 0);
  const RunResult r = interruptAt("-d arc.vemrik out", "Extracting out/a ", "INT", t.path());
  EXPECT_TRUE(contains(r.out, "status=130")) << r.out;
  EXPECT_EQ(runShell("ls -A out", t.path()).out, "a\n") << r.out;
}

// As a user who may read but not write: the archive opens read-only, and an
// unreadable file inside a tree is reported. Run as nobody when the tests run
// as root, since root reads and writes everything.
TEST(Integrity, ReadOnlyArchiveAndUnreadableInput) {
  TempDir t;
  writeInputs(t);
  ASSERT_EQ(runVemrik({"-1", "arc", "in"}, t.path()).status, 0);
  const bool root = getuid() == 0;
  const std::string as = root ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
  ASSERT_EQ(runShell("chmod 755 . && chmod 444 arc.vemrik && mkdir -m 777 out && chmod 000 in/noise", t.path()).status,
            0);
  RunResult r = runShell(as + "\"$VEMRIK\" -d arc.vemrik out", t.path());
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(readFile(t / "out/in/text"), readFile(t / "in/text"));
  r = runShell(as + "\"$VEMRIK\" -1 out/again in", t.path());
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(contains(r.out, "in/noise: Permission denied")) << r.out;
  runShell("chmod 644 in/noise", t.path());
}

}  // namespace

namespace {

TEST(Integrity, LinksPlantedInTheTargetAreNotFollowed) {
  TempDir t;
  writeFile(t / "in/sub/f", "data");
  ASSERT_EQ(runVemrik({"-1", "arc", "in"}, t.path()).status, 0);
  ASSERT_EQ(runShell("mkdir -p out/in elsewhere && ln -s ../../elsewhere out/in/sub", t.path()).status, 0);
  const RunResult r = runVemrik({"-d", "arc.vemrik", "out"}, t.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.out, "out/in/sub/f: refusing to follow a link inside the target directory")) << r.out;
  EXPECT_FALSE(fileExists(t / "elsewhere/f"));
}

TEST(Integrity, WhatAWalkLeavesOutIsSaid) {
  TempDir t;
  writeFile(t / "tree/file", "x");
  writeFile(t / "other/g", "y");
  ASSERT_EQ(runShell("ln -s ../other tree/dirlink && ln -s nowhere tree/dangling && mkfifo tree/fifo", t.path()).status,
            0);
  const RunResult r = runVemrik({"-0", "arc", "tree"}, t.path());
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, "tree/dirlink: link to a directory, left out\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "tree/dangling: link that leads nowhere, left out\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "tree/fifo: not a regular file, left out\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "with 1 file(s)")) << r.out;
}

}  // namespace
