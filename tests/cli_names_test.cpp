// SPDX-License-Identifier: GPL-3.0-or-later
// Stored names as messages show them, through the real binary: what would
// reorder a terminal's line is escaped, and a name too long for any path is
// shortened.
#include <gtest/gtest.h>

#include <string>

#include "e2e.h"

namespace {

// An archive of the plain format at level 0 holding one file of four bytes.
std::string oneFileArchive(const std::string& name) {
  return "vemrik -0\r\n4\t" + name + "\r\n\x1a" + std::string("\0\0\0\0\4", 5) + "DATA";
}

TEST(Names, BidirectionalControlsAreEscaped) {
  TempDir t;
  // U+202E (right-to-left override), U+2067 (isolate) and U+200F (mark);
  // other text, U+00E9 included, stays.
  writeFile(t / "a.vemrik", oneFileArchive("caf\xc3\xa9-\xe2\x80\xaetxt.exe\xe2\x81\xa7\xe2\x80\x8f"));
  const RunResult r = runVemrik({"-l", "a.vemrik"}, t.path());
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, " caf\xc3\xa9-\\342\\200\\256txt.exe\\342\\201\\247\\342\\200\\217\n")) << r.out;
}

// A refused name of 100 KB costs a few lines, not its length twice.
TEST(Names, AVeryLongNameIsShortenedInMessages) {
  TempDir t;
  const std::string name = std::string(100000, 'n') + "/\xc3\xa9nd";
  writeFile(t / "a.vemrik", oneFileArchive(name));
  for (const char* action : {"-d", "-t"}) {
    SCOPED_TRACE(action);
    const RunResult r = runVemrik({action, "a.vemrik"}, t.path());
    EXPECT_EQ(r.status, 1) << r.out.substr(0, 2000);
    EXPECT_TRUE(contains(r.out, std::string(64, 'n') + "..." + std::string(27, 'n') + "/\xc3\xa9nd (100005 bytes): refusing")) << r.out.substr(0, 2000);
    EXPECT_LT(r.out.size(), 1000u);
  }
}

}  // namespace
