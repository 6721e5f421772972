// SPDX-License-Identifier: GPL-3.0-or-later
// Compression at levels 1 to 9 through the real program: round trips of a
// tree of mixed files whose program is taken for x86 code, the level taken
// from the archive, models carried from file to file, and a ratio that shows
// the models at work.
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "e2e.h"

namespace {

// Sentences of common words, Zipf-distributed, wrapped at about 72 columns.
std::string englishText(size_t n) {
  // Order is rank here: a word's place in the list sets its weight below, so moving or adding
  // words changes the text and its compressed size.
  static const char* vocabulary =
      "the of and to a in that it was he for on with as his they at be this from had not but "
      "what all were when we there can an your which their said each she do how will up other "
      "about out many then them these so some her would make like him into time has look two "
      "more write go see number no way could people my than first water been call who oil its "
      "now find long down day did get come made may part over new sound take only little work "
      "know place year live me back give most very after thing our just name good letter man "
      "think say great where help through much before line right too mean old any same tell "
      "garden";
  std::vector<std::string> words;
  std::istringstream in(vocabulary);
  for (std::string w; in >> w;) words.push_back(w);
  std::vector<double> weights;
  // The word at rank r weighs 1/r: "the" 1, "of" 1/2, "and" 1/3. The distribution normalises the
  // weights, so they need not sum to 1.
  for (size_t i = 0; i < words.size(); ++i) weights.push_back(1.0 / double(i + 1));
  // The fixed seed makes repeated calls agree, and a shorter text is a prefix of a longer one.
  std::mt19937 gen(2024);
  std::discrete_distribution<int> pick(weights.begin(), weights.end());
  std::string s;
  size_t column = 0;
  while (s.size() < n) {
    // 5 to 16 words a sentence.
    const int length = 5 + int(gen() % 12);
    for (int w = 0; w < length; ++w) {
      std::string word = words[pick(gen)];
      // Relies on each vocabulary word starting with a lower-case letter; word is a copy, so the
      // list stays as it is.
      if (w == 0) word[0] = char(word[0] - 'a' + 'A');
      if (w == length - 1)
        word += '.';
      else if (gen() % 9 == 0)
        word += ',';
      // The joining space is not counted: at column 66 a six-letter word gives 72 and stays, and
      // the line ends at 73.
      if (column + word.size() > 72) {
        s += '\n';
        column = 0;
      } else if (column > 0) {
        s += ' ';
        ++column;
      }
      s += word;
      column += word.size();
    }
  }
  // The loop stops only after a whole sentence, at or past n; the cut gives exactly n bytes,
  // perhaps in mid-word.
  s.resize(n);
  return s;
}

// Two tests depend on this list's shape: the round trip expects seven entries in the program's
// message, and the x86 test takes the program by its index, 1.
std::vector<std::pair<std::string, std::string>> mixedTree() {
  const std::string text = englishText(24000);
  return {
      {"tree/text.txt", text},
      {"tree/bin/program", syntheticCode(48 * 1024)},
      {"tree/random.bin", randomBytes(6000, 11)},
      {"tree/zeros.bin", std::string(20000, '\0')},
      {"tree/empty", ""},
      {"tree/sub/again.txt", text.substr(1000, 5000)},
      {"tree/sub/deep/short", "x"},
  };
}

// Each call writes arc.vemrik in t, so a second call with the same t replaces the archive the
// first one measured.
size_t archiveSize(const TempDir& t, const std::string& level, const std::vector<std::string>& names) {
  std::vector<std::string> args = {level, "arc"};
  args.insert(args.end(), names.begin(), names.end());
  const RunResult r = runVemrik(args, t.path());
  EXPECT_EQ(r.status, 0) << r.out;
  return readFile(t / "arc.vemrik").size();
}

class EveryLevel : public ::testing::TestWithParam<int> {};

TEST_P(EveryLevel, RoundTripOfAMixedTree) {
  const std::string level = "-" + std::to_string(GetParam());
  const auto files = mixedTree();
  TempDir t;
  for (const auto& f : files) writeFile(t / f.first, f.second);

  const RunResult c = runVemrik({level, "arc", "tree"}, t.path());
  ASSERT_EQ(c.status, 0) << c.out;
  const std::string archive = readFile(t / "arc.vemrik");
  // 7 characters of "vemrik ", 2 of level, 5 of " +crc" and 2 of line end make 16; a two-digit
  // level would not fit.
  EXPECT_EQ(archive.substr(0, 16), "vemrik " + level + " +crc\r\n");

  const RunResult d = runVemrik({"-d", "arc.vemrik", "out"}, t.path());
  ASSERT_EQ(d.status, 0) << d.out;
  EXPECT_NE(d.out.find("Extracting 7 file(s) from arc.vemrik " + level), std::string::npos) << d.out;
  for (const auto& f : files) {
    // Existence is checked apart from content, as tree/empty has no bytes to prove it was
    // extracted.
    ASSERT_TRUE(fileExists(t / ("out/" + f.first))) << f.first;
    // Comparing inside EXPECT_TRUE keeps whole binary files out of the failure message.
    EXPECT_TRUE(readFile(t / ("out/" + f.first)) == f.second) << f.first << " differs";
  }
  size_t total = 0;
  for (const auto& f : files) total += f.second.size();
  EXPECT_LT(archive.size(), total / 2);
}

// Range excludes its end, so this runs levels 1 to 9.
INSTANTIATE_TEST_SUITE_P(Compression, EveryLevel, ::testing::Range(1, 10),
                         [](const ::testing::TestParamInfo<int>& info) { return "level" + std::to_string(info.param); });

// The tree's program is taken for x86 code: its call operands are
// transformed, so that even a stored archive does not hold its bytes as
// they are.
TEST(LevelCompression, TheProgramIsCodedAsX86Code) {
  TempDir t;
  const std::string program = mixedTree()[1].second;
  writeFile(t / "program", program);
  ASSERT_EQ(runVemrik({"-0", "program"}, t.path()).status, 0);
  const std::string archive = readFile(t / "program.vemrik");
  EXPECT_GT(archive.size(), program.size());
  EXPECT_FALSE(contains(archive, program.substr(1000, 100)));
}

TEST(LevelCompression, ExtractionTakesTheLevelFromTheHeader) {
  TempDir t;
  const std::string text = englishText(8000);
  writeFile(t / "a.txt", text);
  ASSERT_EQ(runVemrik({"-2", "a.txt"}, t.path()).status, 0);
  const RunResult d = runVemrik({"-d", "a.txt.vemrik", "out"}, t.path());
  ASSERT_EQ(d.status, 0) << d.out;
  EXPECT_NE(d.out.find("from a.txt.vemrik -2"), std::string::npos) << d.out;
  EXPECT_TRUE(readFile(t / "out/a.txt") == text);
}

// A second copy of incompressible data costs little: the history and the
// models of the first file serve the second.
TEST(LevelCompression, ModelsCarryOverFromFileToFile) {
  TempDir t;
  writeFile(t / "r1", randomBytes(20000, 5));
  writeFile(t / "r2", randomBytes(20000, 5));
  const size_t one = archiveSize(t, "-1", {"r1"});
  const size_t two = archiveSize(t, "-1", {"r1", "r2"});
  // Shows that the bytes do not shrink on their own, so a small second copy can only come from
  // what the first left behind.
  EXPECT_GT(one, 20000u);
  // The sizes are unsigned: if two were below one, the difference would wrap to a huge number and
  // fail here.
  EXPECT_LT(two - one, 1500u);
}

TEST(LevelCompression, EnglishTextBelowTwoAndAHalfBitsPerByte) {
  TempDir t;
  const size_t n = 120000;
  writeFile(t / "text", englishText(n));
  const size_t size = archiveSize(t, "-5", {"text"});
  // At 120000 bytes the limit of 2.5 bits per byte means an archive under 37500 bytes, header
  // included.
  EXPECT_LT(8.0 * double(size) / double(n), 2.5);
}

}  // namespace
