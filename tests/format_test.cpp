// SPDX-License-Identifier: GPL-3.0-or-later
// Pins the archive format: committed archives must go on extracting, and the
// same inputs in the same order must go on giving exactly the same archives. A change here is a
// change of the format and needs a deliberate update of the pinned values.
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "core/mixer_kernels.h"
#include "e2e.h"

namespace {

void writeSample(const TempDir& t) {
  writeFile(t / "in/text.txt", sampleText(6000));
  writeFile(t / "in/noise.bin", randomBytes(700, 1));
  writeFile(t / "in/sub/code.bin", syntheticCode(12000));
  writeFile(t / "in/sub/empty", "");
}

uint64_t fnv1a(const std::string& s) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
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
  EXPECT_TRUE(contains(r.out, "carries no checksums")) << r.out;
  r = runVemrik({"-" + level, "--keep-order", "again", "in"}, t.path());
  ASSERT_EQ(r.status, 0) << r.out;
  // Archives of the plain format are today's archives without their
  // checksum marker and trailer.
  const std::string again = asPlainFormat(readFile(t / "again.vemrik"), 4), old = readFile(committed);
  EXPECT_EQ(again.size(), old.size());
  EXPECT_TRUE(again == old);
}

INSTANTIATE_TEST_SUITE_P(Levels, CommittedArchive, testing::Values(0, 1, 3, 5, 9));

// The archive of the sample at each level, whichever mixer kernel runs: the
// vector kernels must give exactly the scalar reference's bits. Sizes and
// hashes are those of the archive in the plain format: file times make the
// trailer differ from run to run.
struct Pinned {
  int level;
  size_t size;
  uint64_t hash;
};
const Pinned pinned[] = {
    {0, 18815, 0x30735ac82e139af9ull},
    {1, 5645, 0x240f50e7fa4df143ull},
    {2, 5645, 0x624f7cd59e212c85ull},
    {3, 5644, 0x34787b1762d6906aull},
    {4, 5548, 0x069d43cf0dcc888aull},
    {5, 5547, 0x42173b645e1793d3ull},
    {6, 5548, 0xb02af87dc600efeeull},
    {7, 5547, 0x95c0feefbc9fae47ull},
    {8, 5547, 0x642d91dc787978d4ull},
    {9, 5547, 0xc019f66a9c3a17dbull},
};

class PinnedArchive : public testing::TestWithParam<std::tuple<int, std::string>> {};

TEST_P(PinnedArchive, HasItsPinnedSizeAndHash) {
  const int level = std::get<0>(GetParam());
  const std::string& kernel = std::get<1>(GetParam());
  if (kernel != "default" && !vemrik::findMixerKernel(kernel.c_str())) GTEST_SKIP() << kernel << " does not run here";
  TempDir t;
  writeSample(t);
  const std::string force = kernel == "default" ? "" : "VEMRIK_KERNEL=" + kernel + " ";
  const RunResult r = runShell(force + "\"$VEMRIK\" -" + std::to_string(level) + " --keep-order a in", t.path());
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string archive = asPlainFormat(readFile(t / "a.vemrik"), 4);
  ASSERT_EQ(archive.size(), pinned[level].size);
  EXPECT_EQ(fnv1a(archive), pinned[level].hash);
}

std::string pinnedName(const testing::TestParamInfo<PinnedArchive::ParamType>& info) {
  return "level" + std::to_string(std::get<0>(info.param)) + "_" + std::get<1>(info.param);
}

INSTANTIATE_TEST_SUITE_P(EveryLevel, PinnedArchive, testing::Combine(testing::Range(0, 10), testing::Values("default")),
                         pinnedName);
INSTANTIATE_TEST_SUITE_P(EveryKernel, PinnedArchive,
                         testing::Combine(testing::Values(1, 6, 9), testing::Values("scalar", "sse2", "avx2", "avx512")),
                         pinnedName);
