// Pins the archive format: committed archives must go on extracting, and the
// same inputs must go on giving exactly the same archives. A change here is a
// change of the format and needs a deliberate update of the pinned values.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "e2e.h"

namespace {

// Calls to a few targets from many places, as compiled code has.
std::string syntheticCode(size_t n) {
  std::mt19937 gen(5);
  std::string s;
  while (s.size() < n) {
    const unsigned target = 0x1000 + (gen() % 12) * 0x40;
    const unsigned rel = target - (unsigned(s.size()) + 5);
    s += char(0xe8);
    for (int k = 0; k < 4; ++k) s += char(rel >> (8 * k) & 255);
    for (unsigned k = gen() % 9; k > 0; --k) s += char(0x40 + gen() % 16);
  }
  s.resize(n);
  return s;
}

void writeSample(const TempDir& t) {
  writeFile(t / "in/text.txt", sampleText(6000));
  writeFile(t / "in/noise.bin", randomBytes(700, 1));
  writeFile(t / "in/sub/code.bin", syntheticCode(12000));
  writeFile(t / "in/sub/empty", "");
}

const std::string kData = VEMRIK_TEST_DATA;

}  // namespace

class CommittedArchive : public testing::TestWithParam<int> {};

TEST_P(CommittedArchive, ExtractsAndIsReproduced) {
  TempDir t;
  writeSample(t);
  const std::string level = std::to_string(GetParam());
  const std::string committed = kData + "/sample-" + level + ".vemrik";
  RunResult r = runVemrik({"-d", committed, "out"}, t.path());
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(runShell("diff -r in out/in", t.path()).status, 0);
  r = runVemrik({"-" + level, "again", "in"}, t.path());
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(readFile(t / "again.vemrik") == readFile(committed));
}

INSTANTIATE_TEST_SUITE_P(Levels, CommittedArchive, testing::Values(0, 1, 3));
