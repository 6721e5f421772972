// SPDX-License-Identifier: GPL-3.0-or-later
// End-to-end checks of the general models of levels 4 to 9: round trips of the
// kinds of data they are built for, the ratio they reach on English text, and
// that the executable-code model runs only where it should.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "e2e.h"

namespace {

// Real English prose that does not change: the repository's licence text,
// 35149 bytes.
std::string englishText(size_t n) { return readFile(std::string(VEMRIK_TEST_DATA) + "/../../COPYING").substr(0, n); }

// A table of fixed 100-byte records.
std::string recordTable(int records) {
  std::string s;
  char line[128];
  for (int i = 0; i < records; ++i) {
    snprintf(line, sizeof line, "%06d|item-%05d|%8.2f|%c|", i, (i * 7919) % 100000, (i % 977) * 1.25, 'A' + i % 26);
    std::string r(line);
    r.resize(99, ' ');
    s += r + "\n";
  }
  return s;
}

// A 1-bit page of 1728 pixels a row: white with dark blocks that repeat from
// row to row, like lines of print.
std::string faxPage(int rows) {
  std::string s;
  for (int y = 0; y < rows; ++y) {
    std::string row(216, '\0');
    if (y % 40 < 24)
      for (int x = 10; x < 200; ++x)
        if ((x * 13 + y / 40 * 7) % 17 < 6) row[size_t(x)] = char(0xff >> (y % 3));
    s += row;
  }
  return s;
}

long peakMemory(const std::string& out) {
  const size_t at = out.find("used ");
  return at == std::string::npos ? -1 : atol(out.c_str() + at + 5);
}

}  // namespace

class GeneralModels : public testing::TestWithParam<int> {};

TEST_P(GeneralModels, RoundTripOfEveryKind) {
  TempDir t;
  writeFile(t / "in/english.txt", englishText(40000));
  writeFile(t / "in/records.tbl", recordTable(300));
  writeFile(t / "in/fax.raw", faxPage(120));
  writeFile(t / "in/noise.bin", randomBytes(8000, 31));
  writeFile(t / "in/deep/zeros", std::string(10000, '\0'));
  writeFile(t / "in/deep/empty", "");
  writeFile(t / "in/deep/prog", syntheticCode(60000));
  const std::string level = "-" + std::to_string(GetParam());
  RunResult r = runVemrik({level, "arc", "in"}, t.path());
  ASSERT_EQ(r.status, 0) << r.out;
  r = runShell("\"$VEMRIK\" -d arc.vemrik out && diff -r in out/in", t.path());
  EXPECT_EQ(r.status, 0) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Levels, GeneralModels, testing::Range(4, 10));

TEST(GeneralModels, EnglishTextBelowTwoPointOneBitsPerByteAtLevelFive) {
  TempDir t;
  const std::string text = englishText(35149);
  ASSERT_EQ(text.size(), 35149u);
  writeFile(t / "english.txt", text);
  ASSERT_EQ(runVemrik({"-5", "english.txt"}, t.path()).status, 0);
  const double bpb = 8.0 * double(readFile(t / "english.txt.vemrik").size()) / double(text.size());
  EXPECT_LT(bpb, 2.1);
}

TEST(GeneralModels, ExecutableCodeModelOnlyInExecutableSegmentsAtLevelsFourToNine) {
  TempDir t;
  writeFile(t / "text/a.txt", englishText(20000));
  writeFile(t / "both/a.txt", englishText(20000));
  writeFile(t / "both/prog", syntheticCode(40000));
  // The model's table is allocated on its first call, which shows in the
  // peak; the address transform's own 64 KiB buffer is all else that differs.
  for (const char* level : {"-3", "-4"}) {
    const long textOnly = peakMemory(runVemrik({level, "t", "text"}, t.path()).out);
    const long withCode = peakMemory(runVemrik({level, "b", "both"}, t.path()).out);
    ASSERT_GT(textOnly, 0);
    if (level[1] == '3')
      EXPECT_LT(withCode - textOnly, 1 << 20);
    else
      EXPECT_GT(withCode - textOnly, 1 << 20);
  }
}
