// SPDX-License-Identifier: GPL-3.0-or-later
// What the archiver does with hostile, damaged or cut archives, with names and
// sizes the header cannot hold, and when writing fails: it never writes outside
// the target, never spins, never reports success for work left undone.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "e2e.h"
#include "transform/frames.h"

namespace {

std::string frame(int type, const std::string& payload, int length) {
  std::string f(1, char(type));
  for (int shift = 24; shift >= 0; shift -= 8) f += char(length >> shift & 255);
  return f + payload;
}
std::string frame(const std::string& payload) { return frame(0, payload, int(payload.size())); }

// A level-0 archive: its coded stream is the segment stream itself.
std::string storedArchive(const std::string& lines, const std::string& stream) {
  return "vemrik -0\r\n" + lines + "\x1a" + stream;
}

}  // namespace

TEST(Safety, NamesLeadingOutsideTheTargetAreRefused) {
  TempDir t;
  const char* hostile[] = {"../evil", "/tmp/abs-evil", "C:drive", "ok/../../evil2", "..\\evil3"};
  std::string lines, stream;
  for (const char* name : hostile) {
    lines += "4\t" + std::string(name) + "\r\n";
    stream += frame("EVIL");
  }
  lines += "4\tgood\r\n";
  stream += frame("GOOD");
  writeFile(t / "h.vemrik", storedArchive(lines, stream));
  ASSERT_EQ(runShell("mkdir out", t.path()).status, 0);

  RunResult r = runVemrik({"-d", "h.vemrik", "out"}, t.path());
  EXPECT_EQ(r.status, 1);
  for (std::string name : hostile) {
    // Names are shown escaped: a backslash doubled.
    if (name.find('\\') != std::string::npos) name.insert(name.find('\\'), "\\");
    EXPECT_TRUE(contains(r.out, name + ": refusing a name that leads outside the target directory\n"))
        << name << "\n" << r.out;
    EXPECT_TRUE(contains(r.out, "Skipping out/" + name + " 4 -> not extracted\n")) << r.out;
  }
  EXPECT_FALSE(fileExists(t / "evil"));
  EXPECT_FALSE(fileExists(t / "evil2"));
  EXPECT_FALSE(fileExists("/tmp/abs-evil"));
  // The data of refused files is decoded and dropped, so later files stay in step.
  EXPECT_EQ(readFile(t / "out/good"), "GOOD");
  EXPECT_EQ(runShell("ls out | wc -l", t.path()).out, "1\n");
}

TEST(Safety, ExtractionNeverFollowsALinkAtTheLastComponent) {
  TempDir t;
  writeFile(t / "a.vemrik", storedArchive("4\tlink\r\n4\tnext\r\n", frame("DATA") + frame("NEXT")));
  ASSERT_EQ(runShell("mkdir out && ln -s ../victim out/link", t.path()).status, 0);
  const RunResult r = runVemrik({"-d", "a.vemrik", "out"}, t.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.out, "Skipping out/link 4 -> not extracted")) << r.out;
  EXPECT_FALSE(fileExists(t / "victim"));
  EXPECT_EQ(readFile(t / "out/next"), "NEXT");
}

TEST(Safety, DamagedFramesEndTheRun) {
  TempDir t;
  struct Case {
    std::string stream;
    const char* message;
  } cases[] = {
      {frame(0, "", 0) + frame("abcde"), "f: archive damaged: empty segment\n"},
      {frame(0, "abcdefghij", 10), "f: archive damaged: segment longer than the file\n"},
      {frame(2, std::string("\0\0\0\x04\0\0\0\0abcde", 13), 5), "f: archive damaged: executable segment header does not match its frame"},
  };
  for (const Case& c : cases) {
    writeFile(t / "d.vemrik", storedArchive("5\tf\r\n5\tg\r\n", c.stream + frame("ghijk")));
    const RunResult r = runShell("rm -rf x && \"$VEMRIK\" -d d.vemrik x", t.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.out, c.message)) << c.message << "\n" << r.out;
    EXPECT_FALSE(contains(r.out, "Extracting x/g")) << r.out;
  }
}

TEST(Safety, GarbageStreamAtHighLevelEndsCleanly) {
  TempDir t;
  writeFile(t / "g.vemrik", "vemrik -4\r\n1000000\tf\r\n\x1a" + randomBytes(300, 5));
  const RunResult r = runVemrik({"-d", "g.vemrik", "x"}, t.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.out, "x/f: archive")) << r.out;
}

TEST(Safety, NamesAndSizesTheHeaderCannotHold) {
  TempDir t;
  writeFile(t / "dir/tab\tname", "x");
  writeFile(t / "dir/line\nfeed", "x");
  writeFile(t / "dir/fine", "fine");
  ASSERT_EQ(runShell("truncate -s 2G huge", t.path()).status, 0);
  const RunResult r = runVemrik({"-0", "arc", "dir", "huge"}, t.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.out, "dir/tab\\tname: name holds a TAB, CR, LF or 0x1A byte")) << r.out;
  EXPECT_TRUE(contains(r.out, "huge: too large (2 GiB or more), skipping...\n")) << r.out;
  EXPECT_FALSE(contains(r.out, "huge: not found"));
  EXPECT_TRUE(contains(r.out, "with 1 file(s)")) << r.out;
  const std::string a = readFile(t / "arc.vemrik");
  EXPECT_EQ(a.substr(0, a.find('\x1a')), "vemrik -0 +crc\r\n4\tdir/fine\r\n");
}

TEST(Safety, WriteErrorsAreReported) {
  TempDir t;
  writeFile(t / "data", randomBytes(200000, 9));
  // The archive cannot be written in full: nothing of it is left, and an
  // older archive of that name stays as it was.
  writeFile(t / "full.vemrik", kOlderArchive);
  RunResult r = runShell("trap '' XFSZ; ulimit -f 64; exec \"$VEMRIK\" -0 full data", t.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.out, ": File too large")) << r.out;
  EXPECT_EQ(readFile(t / "full.vemrik"), kOlderArchive);
  EXPECT_EQ(runShell("ls -A", t.path()).out, "data\nfull.vemrik\n");

  // An extracted file that cannot be written in full.
  ASSERT_EQ(runVemrik({"-0", "arc", "data"}, t.path()).status, 0);
  r = runShell("trap '' XFSZ; ulimit -f 64; exec \"$VEMRIK\" -d arc.vemrik x", t.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.out, "x/data: File too large")) << r.out;
  EXPECT_FALSE(contains(r.out, "done")) << r.out;
}

// A file that became shorter than it was measured: an error, with every
// table given back.
TEST(Safety, SegmentWriterStopsWhenTheInputEndsEarly) {
  vemrik::MemoryAccount mem;
  const std::string input = "short input";
  vemrik::BufferSource source(input);
  vemrik::ByteReader in(source, 0);
  try {
    vemrik::SegmentCuts cuts;
    vemrik::SegmentWriter segments(mem, in, cuts, 100);
    while (segments.get() >= 0) {
    }
    ADD_FAILURE() << "no error";
  } catch (const vemrik::Error& e) {
    EXPECT_STREQ(e.what(), "the file became shorter while it was being compressed");
  }
  EXPECT_EQ(mem.inUse(), vemrik::fixedTableBytes);
}

namespace {

bool holdsControlBytes(const std::string& text) {
  for (unsigned char c : text)
    if ((c < 0x20 && c != '\n') || c == 0x7f) return true;
  return false;
}

}  // namespace

// A stored name cannot drive the terminal: every message shows it escaped.
TEST(Safety, NamesReachTheTerminalEscaped) {
  TempDir t;
  const struct {
    std::string stored, shown;
  } names[] = {
      {"esc\x1b]0;title\x07", "esc\\033]0;title\\a"},
      {"back\bspace\x7f", "back\\bspace\\177"},
      {"bad\xff utf8", "bad\\377 utf8"},
      {"c1\xc2\x9b" "2J", "c1\\302\\2332J"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  std::string lines, stream;
  for (const auto& n : names) {
    lines += "4\t" + n.stored + "\r\n";
    stream += frame("DATA");
  }
  writeFile(t / "n.vemrik", storedArchive(lines, stream));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-l", "n.vemrik"}, {"-t", "n.vemrik"}, {"-d", "n.vemrik", "out"}}) {
    const RunResult r = runVemrik(args, t.path());
    EXPECT_EQ(r.status, 0) << args[0] << "\n" << r.out;
    EXPECT_FALSE(holdsControlBytes(r.out)) << args[0] << "\n" << r.out;
    EXPECT_FALSE(contains(r.out, "\xff") || contains(r.out, "\xc2\x9b")) << args[0];
    for (const auto& n : names) EXPECT_TRUE(contains(r.out, n.shown)) << args[0] << ": " << n.shown << "\n" << r.out;
  }
  // The files themselves keep their names.
  EXPECT_EQ(readFile(t / ("out/" + names[0].stored)), "DATA");
}

// A name that cannot become a file here costs that file alone: one message,
// its data decoded and dropped, the next files extracted, exit status 1. -t
// reports the same names.
TEST(Safety, UnusableNamesAreRefusedOneByOne) {
  TempDir t;
  std::string deep;
  for (int i = 0; i < 20000; ++i) deep += "d/";
  const struct {
    std::string name;
    const char* why;
  } unusable[] = {
      {"", "refusing an empty name"},
      {"dir/", "refusing a name that names a directory, not a file"},
      {"dir/.", "refusing a name that names a directory, not a file"},
      {"long/" + std::string(300, 'n'), "refusing a name with a component longer than the system allows"},
      {deep + "f", "refusing a name longer than the system allows"},
  };
  std::string lines, stream;
  for (const auto& u : unusable) {
    lines += "4\t" + u.name + "\r\n";
    stream += frame("DATA");
  }
  writeFile(t / "u.vemrik", storedArchive(lines + "4\tgood\r\n", stream + frame("GOOD")));
  // A name longer than any path is shown by its ends and its length.
  const auto shown = [](const std::string& n) {
    return n.size() <= 4096 ? n : n.substr(0, 64) + "..." + n.substr(n.size() - 32) + " (" + std::to_string(n.size()) + " bytes)";
  };

  RunResult r = runVemrik({"-d", "u.vemrik", "out"}, t.path());
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(readFile(t / "out/good"), "GOOD");
  EXPECT_EQ(runShell("find out | wc -l", t.path()).out, "2\n") << "only out and out/good";
  for (const auto& u : unusable) EXPECT_TRUE(contains(r.out, shown(u.name) + ": " + u.why + "\n")) << u.why;
  // The deep name prints in proportion to its length: its refusal and its
  // skipping line.
  EXPECT_LT(r.out.size(), 3 * deep.size());

  r = runVemrik({"-t", "u.vemrik"}, t.path());
  EXPECT_EQ(r.status, 1) << r.out;
  for (const auto& u : unusable) EXPECT_TRUE(contains(r.out, shown(u.name) + ": " + u.why + "\n")) << u.why;
  EXPECT_TRUE(contains(r.out, "Testing good 4 -> ok")) << r.out;

  // Names extraction refuses for leading outside fail -t as well.
  writeFile(t / "o.vemrik", storedArchive("4\t../x\r\n", frame("DATA")));
  r = runVemrik({"-t", "o.vemrik"}, t.path());
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(contains(r.out, "../x: refusing a name that leads outside the target directory\n")) << r.out;
}

// Each created directory is said once, and a name a thousand levels deep
// says a few of them and then how many more: output in proportion to the
// name, not to its square.
TEST(Safety, DeepNamesCreateTheirDirectoriesBriefly) {
  TempDir t;
  std::string deep;
  for (int i = 0; i < 1000; ++i) deep += "d/";
  writeFile(t / "d.vemrik", storedArchive("4\ta/b/x\r\n4\ta/b/y\r\n4\t" + deep + "f\r\n",
                                          frame("AAAA") + frame("BBBB") + frame("DEEP")));
  const RunResult r = runVemrik({"-d", "d.vemrik", "out"}, t.path());
  ASSERT_EQ(r.status, 0) << r.out.substr(0, 2000);
  EXPECT_TRUE(contains(r.out, "Created directory out\nCreated directory out/a\nCreated directory out/a/b\nExtracting"))
      << r.out.substr(0, 2000);
  EXPECT_FALSE(contains(r.out, "Created directory out/a/b\nExtracting out/a/b/x 4 -> done        \nCreated"));
  EXPECT_TRUE(contains(r.out, "Created 992 more directories, down to out/" + deep.substr(0, deep.size() - 1) + "\n"));
  EXPECT_LT(r.out.size(), 12 * deep.size());
  EXPECT_EQ(readFile(t / ("out/" + deep + "f")), "DEEP");
}
