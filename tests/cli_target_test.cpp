// SPDX-License-Identifier: GPL-3.0-or-later
// What stands in the target directory of an extraction, through the real
// binary: a member named where the target goes, a target that cannot take
// the files, and what the target already holds under an entry's name.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "e2e.h"

namespace {

// Found before anything is decoded, so no file line is printed.
TEST(Target, RefusedBeforeDecoding) {
  TempDir t;
  writeFile(t / "tree/text/README.md", "read me\n");
  writeFile(t / "tree/y", "why\n");
  ASSERT_EQ(runVemrik({"-1", "arc", "tree"}, t.path()).status, 0);
  writeFile(t / "w/plain", "a file");
  const bool root = getuid() == 0;
  const std::string as = root ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
  ASSERT_EQ(runShell("chmod 755 . w && mkdir -m 555 w/ro && mkdir -m 777 w/rw && chmod 644 arc.vemrik", t.path()).status, 0);
  struct Case {
    std::string line;
    std::string err;
  };
  const Case cases[] = {
      {"\"$VEMRIK\" -d ../arc.vemrik tree/text/README.md",
       "tree/text/README.md is in the archive; to extract members, name the target first: vemrik -d ../arc.vemrik . "
       "tree/text/README.md\n"},
      {"\"$VEMRIK\" -d ../arc.vemrik tree/ tree/y",
       "tree is in the archive; to extract members, name the target first: vemrik -d ../arc.vemrik . tree tree/y\n"},
      {"\"$VEMRIK\" -d ../arc.vemrik plain", "plain: Not a directory\n"},
      {as + "\"$VEMRIK\" -d ../arc.vemrik ro", "ro: Permission denied\n"},
      {as + "\"$VEMRIK\" -d ../arc.vemrik ro/new/deeper", "ro: Permission denied\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const RunResult r = runShell(c.line + " 2>err", t / "w");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(readFile(t / "w/err"), c.err);
    EXPECT_FALSE(contains(r.out, " -> ")) << r.out;
  }
  // Where every file is there already, a read-only target is only compared
  // with.
  ASSERT_EQ(runShell("mkdir ro2 && cp -r ../tree ro2/ && chmod -R a-w ro2", t / "w").status, 0);
  const RunResult compared = runShell(as + "\"$VEMRIK\" -d ../arc.vemrik ro2", t / "w");
  EXPECT_EQ(compared.status, 0) << compared.out;
  EXPECT_TRUE(contains(compared.out, "Comparing ro2/tree/y 4 -> identical")) << compared.out;
  runShell("chmod -R u+w w", t.path());
}

// What stands under an entry's name, or under one of its directories, and
// is neither a file nor a directory stays, with a line that says what it is;
// a FIFO is never opened, which would wait for a writer.
TEST(Target, WhatStandsThereIsSaid) {
  TempDir t;
  writeFile(t / "in/d/x", "ex");
  writeFile(t / "in/p", "pe");
  writeFile(t / "in/z", "zed");
  ASSERT_EQ(runVemrik({"-1", "arc", "in"}, t.path()).status, 0);
  ASSERT_EQ(runShell("mkdir -p out/in/z && touch out/in/d && mkfifo out/in/p", t.path()).status, 0);
  for (const char* force : {"", "-f "}) {
    SCOPED_TRACE(force);
    const RunResult r = runShell(std::string("timeout 60 \"$VEMRIK\" ") + force + "-d arc.vemrik out 2>&1", t.path());
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(contains(r.out, "out/in/d/x: out/in/d is a regular file, not a directory\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "out/in/p: not a regular file, but a FIFO\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "out/in/z: not a regular file, but a directory\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "Skipping out/in/p 2 -> not extracted\n")) << r.out;
  }
  EXPECT_EQ(runShell("find out/in -type p", t.path()).out, "out/in/p\n");
}

}  // namespace
