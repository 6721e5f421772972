// SPDX-License-Identifier: GPL-3.0-or-later
// The command line's options and the forms that used to surprise, through the
// real binary: one table of command lines with the messages, files and exit
// status each must give, and the redrawn counter that only a terminal gets.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "e2e.h"

namespace {

// One good archive of data/g (stored as "g"), a copy cut short and one with a
// byte changed in the middle, made once.
class CommandLine : public testing::Test {
 protected:
  static std::unique_ptr<TempDir> archives;

  static void SetUpTestSuite() {
    archives = std::make_unique<TempDir>();
    writeFile(*archives / "data/g", sampleText(20000));
    ASSERT_EQ(runVemrik({"-1", "good", "data/g"}, archives->path()).status, 0);
    const std::string good = readFile(*archives / "good.vemrik");
    writeFile(*archives / "cut.vemrik", good.substr(0, good.size() - 100));
    std::string flipped = good;
    flipped[flipped.size() / 2] ^= 0x10;
    writeFile(*archives / "flipped.vemrik", flipped);
  }
  static void TearDownTestSuite() { archives.reset(); }
};

std::unique_ptr<TempDir> CommandLine::archives;

const std::string kInvalid =
    "\nValid options are -0 through -9 or -d\n"
    "and -l, -t, -u, -f, -c, -q, -v, -T N, -B[SIZE], --memory=SIZE, --name=NAME, --keep-order,\n"
    "--no-recompress, --read-all, --at=VERSION, --versions, -h, -V and --";

struct Case {
  std::string cwd;                // below the case's directory
  std::vector<std::string> args;
  std::vector<std::string> out;   // parts the output holds
  std::vector<std::string> notOut;
  int status;
  std::string file;               // a file that must exist afterwards, if any
  std::string fileHolds;          // and a part of its bytes
  std::string absent;             // a file that must not exist afterwards
};

TEST_F(CommandLine, FormsMessagesAndStatuses) {
  const std::string version = std::string("vemrik ") + VEMRIK_VERSION + "\n";
  const std::vector<Case> cases = {
      // No argument: the usage, without waiting, since nothing was dropped.
      {"", {}, {"To compress or extract, drop a file"}, {"Close this window"}, 1, "", "", ""},
      {"", {"-h"}, {"  vemrik -d dir1/archive.vemrik dir2", "  vemrik -l archive.vemrik", "Exit status:"},
       {"Close this window"}, 0, "", "", ""},
      {"", {"--help"}, {"  vemrik -t archive.vemrik", "  vemrik -level -- -name"}, {}, 0, "", "", ""},
      {"", {"-V"}, {version}, {"Close this window"}, 0, "", "", ""},
      {"", {"--version"}, {version}, {}, 0, "", "", ""},
      // Whatever starts with '-' and is no option is refused, wherever it stands before "--".
      {"", {"-10", "f"}, {"unknown option -10" + kInvalid}, {"Creating"}, 1, "", "", "-10.vemrik"},
      {"", {"-x9", "f"}, {"unknown option -x9" + kInvalid}, {}, 1, "", "", "-x9.vemrik"},
      {"", {"-0", "arc", "-d"}, {"-d stands among the names: options come first", kInvalid}, {}, 1, "", "", "arc.vemrik"},
      {"", {"--loud"}, {"unknown option --loud" + kInvalid}, {}, 1, "", "", ""},
      {"", {"-0", "--", "-10"}, {"Creating archive -10.vemrik with 1 file(s)...\n"}, {}, 0, "-10.vemrik", "\t-10\r\n",
       ""},
      {"", {"-0", "arc", "--", "-10", "f"}, {"with 2 file(s)"}, {}, 0, "arc.vemrik", "\t-10\r\n", ""},
      // A trailing slash names the archive beside the directory.
      {"", {"-0", "top/docs/"}, {"Creating archive top/docs.vemrik with 1 file(s)"}, {}, 0, "top/docs.vemrik",
       "\tdocs/a\r\n", "top/docs/.vemrik"},
      // "." and ".." are stored under their real names.
      {"top/docs", {"-0", "backup", "."}, {"with 1 file(s)"}, {}, 0, "top/docs/backup.vemrik", "\tdocs/a\r\n", ""},
      {"top/docs", {"-0", "../../up", ".."}, {"with 1 file(s)"}, {}, 0, "up.vemrik", "\ttop/docs/a\r\n", ""},
      // With a level, a first name ending in .vemrik is the archive to create.
      {"", {"-0", "new.vemrik", "f"}, {"Creating archive new.vemrik with 1 file(s)"}, {}, 0, "new.vemrik", "\tf\r\n",
       "new.vemrik.vemrik"},
      {"", {"-0", "new.vemrik"}, {"Nothing to compress\n"}, {}, 1, "", "", "new.vemrik"},
      // Listing reads the header only; testing decodes and writes nothing.
      {"", {"-l", "good.vemrik"}, {"Listing 1 file(s) of good.vemrik -1\n       20000 -", " g\n       20000 bytes in all, ", "carries checksums\n"},
       {"Time "}, 0, "", "", ""},
      {"", {"-t", "good.vemrik"}, {"Testing 1 file(s) of good.vemrik -1\n", "Testing g 20000 -> ok", "Time "}, {}, 0,
       "", "", "g"},
      // An archive that says it carries checksums and has none left is cut:
      // said before anything is decoded.
      {"", {"-t", "cut.vemrik"}, {"Testing 1 file(s) of cut.vemrik -1\ncut.vemrik: archive is truncated\n"},
       {"Testing g", "ok"}, 1, "", "", "g"},
      {"", {"-t", "flipped.vemrik"}, {"Testing g 20000 -> \ng: archive "}, {"ok"}, 1, "", "", "g"},
      {"", {"-l", "f"}, {"f: not a vemrik file\n"}, {}, 1, "", "", ""},
      // Options in any order before the names; the thread count in every form.
      {"", {"-T", "2", "-1", "arc", "f"}, {"Creating archive arc.vemrik with 1 file(s)"}, {}, 0, "arc.vemrik",
       "vemrik -1", ""},
      {"", {"-1", "-T3", "arc", "f"}, {"with 1 file(s)"}, {}, 0, "arc.vemrik", "\tf\r\n", ""},
      {"", {"--threads=0", "-0", "arc", "f"}, {"with 1 file(s)"}, {}, 0, "arc.vemrik", "\tf\r\n", ""},
      {"", {"-T", "1", "-t", "good.vemrik"}, {"Testing g 20000 -> ok"}, {}, 0, "", "", ""},
      {"", {"-1", "-T", "two", "arc", "f"}, {"-T takes a number of threads, 0 for every processor (not \"two\")"},
       {"Creating"}, 1, "", "", "arc.vemrik"},
      {"", {"-1", "--threads=-1", "arc", "f"}, {"(not \"-1\")"}, {}, 1, "", "", "arc.vemrik"},
      {"", {"-1", "-T"}, {"-T takes a number of threads"}, {}, 1, "", "", ""},
      {"", {"-d", "-l", "good.vemrik"}, {"-d, -l and -t exclude each other"}, {}, 1, "", "", ""},
      // Short options bundle; a value follows its option attached or apart.
      {"", {"-qv", "-1", "arc", "f"}, {}, {"Creating", "of its size"}, 0, "arc.vemrik", "\tf\r\n", ""},
      {"", {"-1v", "arc", "f"}, {"% of its size"}, {}, 0, "arc.vemrik", "vemrik -1", ""},
      {"", {"-qd", "good.vemrik", "out"}, {}, {"Extracting"}, 0, "out/g", "", ""},
      {"", {"-1x", "f"}, {"unknown option -1x" + kInvalid}, {}, 1, "", "", "f.vemrik"},
      {"", {"-B", "1K", "-1", "arc", "f"}, {"1 block(s) of 1 KiB"}, {}, 0, "arc.vemrik", "vemrik +1", ""},
      {"", {"-B", "-1", "arc", "f"}, {"1 block(s) of 2 MiB"}, {}, 0, "arc.vemrik", "vemrik +1", ""},
      {"", {"-qB2K", "-1", "arc", "f"}, {}, {"block(s)"}, 0, "arc.vemrik", "vemrik +1", ""},
      // A next argument that is no size is a name.
      {"", {"-1", "-B", "1", "f"}, {"Creating archive 1.vemrik", "1 block(s) of 2 MiB"}, {}, 0, "1.vemrik", "\tf\r\n",
       ""},
      {"", {"-B1", "-1", "arc", "f"}, {"-B takes a block size from 1K to 1G"}, {}, 1, "", "", "arc.vemrik"},
      {"", {"--threads", "2", "--memory", "1G", "--name", "x", "-1", "arc", "f"}, {"with 1 file(s)"}, {}, 0,
       "arc.vemrik", "\tf\r\n", ""},
      {"", {"-1", "--threads"}, {"--threads takes a value" + kInvalid}, {}, 1, "", "", ""},
      {"", {"--quiet=yes", "f"}, {"unknown option --quiet=yes" + kInvalid}, {}, 1, "", "", "f.vemrik"},
      // More threads than processors are said and capped.
      {"", {"-T", "999999", "-1", "arc", "f"}, {"-T 999999: this process may run on ", " thread(s) are taken\n"}, {}, 0,
       "arc.vemrik", "\tf\r\n", ""},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += " " + a;
    SCOPED_TRACE("vemrik" + line);
    TempDir t;
    writeFile(t / "f", "eff");
    writeFile(t / "-10", "minus ten");
    writeFile(t / "top/docs/a", "docs");
    for (const char* name : {"good.vemrik", "cut.vemrik", "flipped.vemrik"}) writeFile(t / name, readFile(*archives / name));
    const RunResult r = runVemrik(c.args, t / c.cwd);
    for (const std::string& part : c.out) EXPECT_TRUE(contains(r.out, part)) << part << " in:\n" << r.out;
    for (const std::string& part : c.notOut) EXPECT_FALSE(contains(r.out, part)) << part << " in:\n" << r.out;
    EXPECT_EQ(r.status, c.status) << r.out;
    if (!c.file.empty()) {
      EXPECT_TRUE(contains(readFile(t / c.file), c.fileHolds)) << c.file;
    }
    if (!c.absent.empty()) {
      EXPECT_FALSE(fileExists(t / c.absent)) << c.absent;
    }
  }
}

// The thread count changes nothing in the archive, and a bad one from the
// environment is said and ignored.
TEST_F(CommandLine, ThreadCountsWriteOneArchive) {
  TempDir t;
  writeFile(t / "data/g", readFile(*archives / "data/g"));
  writeFile(t / "data/h", syntheticCode(30000));
  const std::string lines[] = {"\"$VEMRIK\" -1 -T 1 one data", "\"$VEMRIK\" -T 3 -1 three data",
                               "VEMRIK_THREADS=2 \"$VEMRIK\" -1 two data"};
  for (const std::string& line : lines) ASSERT_EQ(runShell(line + " </dev/null", t.path()).status, 0) << line;
  const RunResult bad = runShell("VEMRIK_THREADS=lots \"$VEMRIK\" -1 bad data </dev/null", t.path());
  EXPECT_EQ(bad.status, 0);
  EXPECT_TRUE(contains(bad.out, "VEMRIK_THREADS=lots is not a number of threads; ignored\n")) << bad.out;
  const std::string one = readFile(t / "one.vemrik");
  for (const char* name : {"three.vemrik", "two.vemrik", "bad.vemrik"}) EXPECT_EQ(readFile(t / name), one) << name;
}

// An archive made again inside the tree it archives leaves its older self
// out; two inputs that would share a stored name write nothing.
TEST_F(CommandLine, NeitherItsOwnArchiveNorTwoInputsUnderOneName) {
  TempDir t;
  writeFile(t / "tree/f", "eff");
  writeFile(t / "a/docs/x", "first");
  writeFile(t / "b/docs/x", "second");
  ASSERT_EQ(runVemrik({"-1", "big", "."}, t / "tree").status, 0);
  const RunResult again = runVemrik({"-1", "big", "."}, t / "tree");
  EXPECT_EQ(again.status, 0);
  EXPECT_TRUE(contains(again.out, "/tree/big.vemrik: file is the archive; not archived\n")) << again.out;
  EXPECT_TRUE(contains(again.out, "with 1 file(s)")) << again.out;

  struct Clash {
    std::vector<std::string> args;
    std::string message;
  };
  const Clash clashes[] = {
      {{"-1", "arc", "a/docs", "b/docs"}, "a/docs and b/docs would both be stored as docs\n"},
      {{"-1", "arc", "a", "b/docs/x", "a/docs/x"}, "b/docs/x and a/docs/x would both be stored as x\n"},
  };
  for (const Clash& c : clashes) {
    const RunResult r = runVemrik(c.args, t.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.out, c.message)) << r.out;
    EXPECT_FALSE(contains(r.out, "Creating")) << r.out;
    EXPECT_FALSE(fileExists(t / "arc.vemrik"));
  }
  EXPECT_EQ(runVemrik({"-1", "both", "a", "b"}, t.path()).status, 0);
}

// Names after the target directory extract just those members and the trees
// below them; -f replaces existing files instead of comparing with them.
TEST_F(CommandLine, MembersAndForce) {
  TempDir t;
  writeFile(t / "in/docs/a", "alpha");
  writeFile(t / "in/docs/sub/b", "beta");
  writeFile(t / "in/docset", "not below docs");
  writeFile(t / "in/z", "zed");
  ASSERT_EQ(runVemrik({"-1", "arc", "in/docs", "in/docset", "in/z"}, t.path()).status, 0);
  struct Selection {
    std::vector<std::string> names;
    std::vector<std::string> extracted;
    std::string err;
    int status;
  };
  const Selection selections[] = {
      {{"docs"}, {"docs/a", "docs/sub/b"}, "", 0},
      {{"docs/sub/", "z"}, {"docs/sub/b", "z"}, "", 0},
      {{"docset", "nothing"}, {"docset"}, "nothing: not in the archive\n", 1},
  };
  for (const Selection& c : selections) {
    SCOPED_TRACE(c.names[0]);
    std::vector<std::string> args = {"-d", "arc.vemrik", "out"};
    args.insert(args.end(), c.names.begin(), c.names.end());
    const RunResult r = runVemrikApart(args, t.path());
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_EQ(r.err, c.err);
    for (const char* name : {"docs/a", "docs/sub/b", "docset", "z"}) {
      const bool wanted = std::find(c.extracted.begin(), c.extracted.end(), name) != c.extracted.end();
      const std::string out = t / "out/" + name;
      EXPECT_EQ(fileExists(out), wanted) << name;
      if (wanted) {
        EXPECT_EQ(readFile(out), readFile(t / "in/" + name)) << name;
      }
    }
    runShell("rm -rf out", t.path());
  }

  writeFile(t / "out/z", "changed");
  const RunResult compared = runVemrik({"-d", "arc.vemrik", "out", "z"}, t.path());
  EXPECT_EQ(compared.status, 1);
  EXPECT_TRUE(contains(compared.out, "Comparing out/z 3 -> differ")) << compared.out;
  EXPECT_EQ(readFile(t / "out/z"), "changed");
  const RunResult forced = runVemrik({"-f", "-d", "arc.vemrik", "out", "z"}, t.path());
  EXPECT_EQ(forced.status, 0);
  EXPECT_TRUE(contains(forced.out, "Extracting out/z 3 -> replaced")) << forced.out;
  EXPECT_EQ(readFile(t / "out/z"), "zed");
  const RunResult tested = runVemrik({"--force", "-t", "arc.vemrik"}, t.path());
  EXPECT_EQ(tested.status, 1);
  EXPECT_TRUE(contains(tested.out, "-f replaces files on extraction, or a file that is no archive on compression"))
      << tested.out;
}

// Compression replaces an earlier archive of its name, but a file that is no
// archive only with -f.
TEST_F(CommandLine, CompressionReplacesOnlyArchivesWithoutForce) {
  TempDir t;
  writeFile(t / "in", "some text");
  writeFile(t / "notes.vemrik", "my notes");
  RunResult r = runVemrik({"-1", "notes", "in"}, t.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.out, "notes.vemrik exists and is not a vemrik archive; -f replaces it")) << r.out;
  EXPECT_EQ(readFile(t / "notes.vemrik"), "my notes");
  r = runVemrik({"-f", "-1", "notes", "in"}, t.path());
  EXPECT_EQ(r.status, 0) << r.out;
  // Now it is an archive, which a run replaces as it always has.
  r = runVemrik({"-2", "notes", "in"}, t.path());
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(readFile(t / "notes.vemrik").substr(0, 9), "vemrik -2");
}

// The listing shows each member's mode and time where the archive keeps
// them, and how much the archive packs.
TEST_F(CommandLine, ListingShowsModesTimesAndPacking) {
  TempDir t;
  writeFile(t / "in/f", std::string(10000, 'x'));
  writeFile(t / "in/g", "g");
  ASSERT_EQ(runShell("touch -d '2020-01-02 03:04:05 UTC' in/f in/g && chmod 640 in/f && chmod 1755 in/g && "
                     "\"$VEMRIK\" -1 arc in </dev/null",
                     t.path())
                .status,
            0);
  const std::string packed = std::to_string(readFile(t / "arc.vemrik").size());
  RunResult r = runShell("TZ=UTC \"$VEMRIK\" -l arc.vemrik", t.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(contains(r.out, "       10000 -rw-r----- 2020-01-02 03:04 in/f\n"
                              "           1 -rwxr-xr-t 2020-01-02 03:04 in/g\n"
                              "       10001 bytes in all, " + packed + " in the archive (")) << r.out;
  // The plain format keeps neither.
  writeFile(t / "plain.vemrik", asPlainFormat(readFile(t / "arc.vemrik"), 2));
  r = runVemrik({"-l", "plain.vemrik"}, t.path());
  EXPECT_TRUE(contains(r.out, "       10000 in/f\n")) << r.out;
}

// -c sends the archive, or the members' bytes, to standard output and every
// line to standard error; "-" archives standard input; -q keeps only errors
// and -v adds a line of detail after each file.
TEST_F(CommandLine, StandardStreamsAndQuiet) {
  TempDir t;
  writeFile(t / "in/a", "first file\n");
  writeFile(t / "in/b", sampleText(3000));
  const std::string both = readFile(t / "in/a") + readFile(t / "in/b");
  struct Run {
    std::string line;  // after cd to the case's directory, stdin empty unless piped
    int status;
    std::string out;   // what standard output (with standard error after it) holds
    std::string file;  // a file the run leaves, and its bytes
    std::string bytes;
  };
  const Run runs[] = {
      {"\"$VEMRIK\" -c -1 in >o.vemrik 2>err && \"$VEMRIK\" -c -d o.vemrik >all 2>err && cat err", 0,
       "Extracting in/a 11 -> done", "all", both},
      {"\"$VEMRIK\" -c -1 in >o.vemrik 2>/dev/null && \"$VEMRIK\" -c -d o.vemrik in/b 2>/dev/null", 0,
       readFile(t / "in/b"), "", ""},
      {"printf 'from a pipe' | \"$VEMRIK\" -1 --name=piped.txt p - && \"$VEMRIK\" -d p.vemrik out", 0,
       "Extracting out/piped.txt 11 -> done", "out/piped.txt", "from a pipe"},
      {"printf 'to a pipe' | \"$VEMRIK\" -c -0 - 2>/dev/null | cat >s.vemrik && \"$VEMRIK\" -l s.vemrik", 0,
       " stdin\n", "", ""},
      {"\"$VEMRIK\" -q -1 q in", 0, "", "q.vemrik", ""},
      {"\"$VEMRIK\" -v -1 v in/a && \"$VEMRIK\" -v -d v.vemrik out", 0, "Extracting out/a 11 -> done\n    -rw",
       "v.vemrik", ""},
      {"\"$VEMRIK\" -v -1 v in/a", 0, "\n    ", "", ""},
      {"\"$VEMRIK\" -q -1 q missing in", 1, "missing: not found, skipping...\n", "", ""},
      // Quiet drops the chatter, not a listing.
      {"\"$VEMRIK\" -q -1 q in && \"$VEMRIK\" -q -l q.vemrik", 0, "        3000 -", "", ""},
      {"\"$VEMRIK\" -c -l o.vemrik", 1, "-c writes an archive or members, so it goes with neither -l nor -t", "", ""},
      {"\"$VEMRIK\" -1 -", 1, "- reads standard input: name the archive before it, or give -c", "", ""},
      {"\"$VEMRIK\" -1 arc - in", 1, "- reads standard input and must be the only input", "", ""},
  };
  for (const Run& r : runs) {
    SCOPED_TRACE(r.line);
    TempDir d;
    runShell("cp -r '" + t.path() + "/in' .", d.path());
    const RunResult got = runShell(r.line + " </dev/null", d.path());
    EXPECT_EQ(got.status, r.status) << got.out;
    if (r.out.empty())
      EXPECT_EQ(got.out, "");
    else
      EXPECT_TRUE(contains(got.out, r.out)) << got.out;
    if (!r.file.empty()) {
      EXPECT_TRUE(fileExists(d / r.file));
      if (!r.bytes.empty()) {
        EXPECT_EQ(readFile(d / r.file), r.bytes);
      }
    }
  }
}

// Results go to standard output, errors and warnings to standard error.
TEST_F(CommandLine, ErrorsOnStandardError) {
  // Two files of which the first is cut off, in the plain format, whose
  // reader meets the cut while decoding.
  std::string twoCut;
  {
    TempDir t;
    writeFile(t / "in/f", "eff");
    writeFile(t / "in/g", sampleText(5000));
    ASSERT_EQ(runShell("cd in && \"$VEMRIK\" -1 ../two f g", t.path()).status, 0);
    const std::string plain = asPlainFormat(readFile(t / "two.vemrik"), 2);
    twoCut = plain.substr(0, plain.find('\x1a') + 3);
  }
  struct Apart {
    std::vector<std::string> args;
    std::string out;  // what standard output holds
    std::string err;  // and standard error, exactly
    int status;
  };
  const Apart cases[] = {
      {{"-l", "good.vemrik"}, "Listing 1 file(s) of good.vemrik -1\n", "", 0},
      {{"-1", "arc", "missing", "f"}, "Creating archive arc.vemrik with 1 file(s)...\n",
       "missing: not found, skipping...\n", 1},
      // With -c every name is an input, the first one too.
      {{"-c", "-1", "missing", "f"}, "vemrik -1", "missing: not found, skipping...\n", 1},
      {{"-x9", "f"}, "", kInvalid, 1},
      {{"-t", "cut.vemrik"}, "Testing 1 file(s) of cut.vemrik -1\n", "cut.vemrik: archive is truncated\n", 1},
      {{"-t", "flipped.vemrik"}, "Testing g 20000 -> \n", "g: archive damaged", 1},
      {{"-1", "arc", "d1/f", "d2/f"}, "", "d1/f and d2/f would both be stored as f\n", 1},
      {{"-1", "arc", "empty", "f"}, "Creating archive arc.vemrik with 1 file(s)...\n",
       "empty: no files in it, skipping...\n", 1},
      {{"-d", "two.vemrik", "out"}, "Extracting out/f 3 -> \n", "out/f: archive damaged: empty segment\n1 more file(s) not extracted\n", 1},
  };
  for (const Apart& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    TempDir t;
    writeFile(t / "f", "eff");
    writeFile(t / "d1/f", "one");
    writeFile(t / "d2/f", "two");
    for (const char* name : {"good.vemrik", "cut.vemrik", "flipped.vemrik"}) writeFile(t / name, readFile(*archives / name));
    runShell("mkdir empty", t.path());
    writeFile(t / "two.vemrik", twoCut);
    const RunResult r = runVemrikApart(c.args, t.path());
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(c.out.empty() ? r.out.empty() : contains(r.out, c.out)) << r.out;
    EXPECT_TRUE(c.err.empty() ? r.err.empty() : contains(r.err, c.err)) << r.err;
    EXPECT_FALSE(contains(r.out, ": ")) << "an error on standard output:\n" << r.out;
  }
}

// Progress is redrawn with backspaces on a terminal only.
TEST_F(CommandLine, CounterOnlyOnATerminal) {
  TempDir t;
  writeFile(t / "g", sampleText(20000));
  RunResult r = runVemrik({"-1", "g"}, t.path());
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, "g 20000 -> ")) << r.out;
  EXPECT_FALSE(contains(r.out, "\b"));
  EXPECT_FALSE(contains(r.out, " \n")) << "a line padded off a terminal:\n" << r.out;

  r = runShell("script -qec '\"$VEMRIK\" -1 h g' /dev/null", t.path());
  ASSERT_EQ(r.status, 0) << r.out;
  // The share done first, then the rate and time left once there is one.
  EXPECT_TRUE(contains(r.out, "g 20000 ->  20%")) << r.out;
  EXPECT_TRUE(contains(r.out, "%\b\b\b\b") || contains(r.out, " left\b\b\b\b")) << r.out;
}

}  // namespace
