// SPDX-License-Identifier: GPL-3.0-or-later
// The program between pipes, through the real binary: a filter that tar runs
// for packing and unpacking, archives read from standard input, and a reader
// of standard output that has gone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "e2e.h"

namespace {

// tar runs the program as given to compress, and adds -d to decompress.
TEST(Streams, TarCreatesListsAndExtractsThroughTheFilter) {
  TempDir t;
  writeFile(t / "tree/a.txt", sampleText(30000));
  writeFile(t / "tree/sub/b.bin", randomBytes(5000, 4));
  for (const std::string filter : {"\"$VEMRIK\" -c", "\"$VEMRIK\" -9 -c"}) {
    SCOPED_TRACE(filter);
    const std::string tarI = "tar -I '" + filter + "' ";
    const RunResult r = runShell("rm -rf out && mkdir out && " + tarI + "-cf x.tar.vmk tree && " + tarI +
                                     "-tf x.tar.vmk >list 2>/dev/null && " + tarI + "-xf x.tar.vmk -C out",
                                 t.path());
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(readFile(t / "list"), "tree/sub/b.bin\n"));
    EXPECT_EQ(runShell("diff -r tree out/tree", t.path()).status, 0);
  }
}

// "-" names standard input as the archive, a pipe or a file; with -c and no
// archive, -d reads standard input too.
TEST(Streams, ArchivesFromStandardInput) {
  TempDir t;
  writeFile(t / "in/a", "first file\n");
  writeFile(t / "in/b", sampleText(3000));
  ASSERT_EQ(runVemrik({"-1", "arc", "in"}, t.path()).status, 0);
  ASSERT_EQ(runVemrik({"-1", "-B4K", "blocks", "in"}, t.path()).status, 0);
  const std::string both = readFile(t / "in/a") + readFile(t / "in/b");
  struct Case {
    std::string line;
    std::string out;  // a part of standard output and standard error
    std::string file;  // a file the run leaves, and its bytes
    std::string bytes;
  };
  const Case cases[] = {
      {"cat arc.vemrik | \"$VEMRIK\" -l -", "Listing 2 file(s) of standard input -1\n", "", ""},
      {"cat blocks.vemrik | \"$VEMRIK\" -t -", "Testing in/b 3000 -> ok", "", ""},
      {"\"$VEMRIK\" -t - <arc.vemrik", "Testing in/a 11 -> ok", "", ""},
      {"cat arc.vemrik | \"$VEMRIK\" -d - out", "Extracting out/in/b 3000 -> done", "out/in/a", "first file\n"},
      {"rm -r in && cat blocks.vemrik | \"$VEMRIK\" -d -", "Extracting ./in/b 3000 -> done", "in/a", "first file\n"},
      {"cat arc.vemrik | \"$VEMRIK\" -c -d - >all", "Extracting in/a 11 -> done", "all", both},
      {"cat arc.vemrik | \"$VEMRIK\" -c -d >all", "Extracting in/a 11 -> done", "all", both},
      // The filter: standard input in, an archive of it out, and back.
      {"cat in/b | \"$VEMRIK\" -c | \"$VEMRIK\" -c -d >back", "Extracting stdin 3000 -> done", "back",
       readFile(t / "in/b")},
      {"cat in/b | \"$VEMRIK\" -3 -c >s.vemrik && \"$VEMRIK\" -l s.vemrik", " stdin\n", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    TempDir d;
    runShell("cp -r '" + t.path() + "'/* .", d.path());
    const RunResult r = runShell(c.line, d.path());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, c.out)) << r.out;
    if (!c.file.empty()) {
      EXPECT_EQ(readFile(d / c.file), c.bytes);
    }
  }
  // Without -c, neither the usage forms nor a terminal change.
  EXPECT_TRUE(contains(runVemrik({"-d"}, t.path()).out, "To extract or compare:"));
  EXPECT_TRUE(contains(runVemrik({"-5"}, t.path()).out, "To extract or compare:"));
  const RunResult typed = runShell("script -qec '\"$VEMRIK\" -l -' /dev/null", t.path());
  EXPECT_TRUE(contains(typed.out, "- would read the archive from a terminal")) << typed.out;
}

// Runs vemrik in cwd with standard output a pipe whose reader is gone before
// it starts, so that its first line already meets the closed pipe; returns
// how it ended (the exit status, or 128 + the signal that ended it).
int runIntoClosedPipe(const std::vector<std::string>& args, const std::string& cwd) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  close(fds[0]);
  const pid_t child = fork();
  if (child == 0) {
    dup2(fds[1], 1);
    close(fds[1]);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 2);
    if (chdir(cwd.c_str()) != 0) _exit(127);
    std::vector<std::string> copy(args);
    copy.insert(copy.begin(), VEMRIK_BINARY);
    std::vector<char*> argv;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(VEMRIK_BINARY, argv.data());
    _exit(127);
  }
  close(fds[1]);
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// vemrik ... | head: the lines are lost, the archive and the files are not.
TEST(Streams, AClosedPipeEndsOnlyThePrinting) {
  TempDir t;
  writeFile(t / "in/a", sampleText(4000));
  writeFile(t / "in/b", randomBytes(3000, 2));
  EXPECT_EQ(runIntoClosedPipe({"-1", "arc", "in"}, t.path()), 0);
  EXPECT_EQ(runIntoClosedPipe({"-d", "arc.vemrik", "out"}, t.path()), 0);
  EXPECT_EQ(runShell("diff -r in out/in", t.path()).status, 0);
  // With -c the archive is what standard output takes: that run fails.
  EXPECT_EQ(runIntoClosedPipe({"-c", "-1", "in"}, t.path()), 1);
}

}  // namespace
