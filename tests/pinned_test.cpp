// SPDX-License-Identifier: GPL-3.0-or-later
// Pins the archives the other pinned sample leaves out: block archives with
// and without copies of a file, JPEG files and images. Committed block
// archives must go on extracting and be made again byte for byte, and each
// sample's archive at each level keeps its pinned size and checksum. A change
// here is a change of the format and needs a deliberate update of the pinned
// values.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "archive/crc32.h"
#include "e2e.h"
#include "deflate_containers.h"
#include "image_fixtures.h"

namespace {

using namespace fixtures;

const std::string kData = VEMRIK_TEST_DATA;

struct Sample {
  std::vector<std::pair<std::string, std::string>> files;  // names below in/
  std::vector<std::string> options;
};

// Small blocks coded two at a time: a file that spans blocks, one empty, one
// of noise and, with copies, two files that repeat earlier ones.
Sample blocks(bool copies) {
  Sample s{{{"a.txt", sampleText(5000)}, {"b.bin", syntheticCode(6000)}, {"c.noise", randomBytes(1500, 2)}, {"empty", ""}},
           {"-B4K", "-T", "2"}};
  if (copies) {
    s.files.push_back({"again/a.txt", s.files[0].second});
    s.files.push_back({"again/c.noise", s.files[2].second});
  }
  return s;
}

Sample jpegs() {
  Sample s;
  for (const char* name : {"420", "444", "exif", "grey", "photo", "progressive", "restart"}) {
    const std::string file = "jpeg-" + std::string(name) + ".jpg";
    s.files.push_back({file, readFile(kData + "/" + file)});
  }
  return s;
}

Sample images() {
  return {{{"palette.bmp", bmp8Header(32, 24) + pixels(32, 24, 1, 2)},
           {"rgb.bmp", bmpHeader(54, 32, 24, 24) + pixels(32, 24, 3, 1)},
           {"grey.pgm", "P5\n32 24\n255\n" + pixels(32, 24, 1, 3)},
           {"rgb.tif", tiff(tiffEntries(24, 20, 3), 8, pixels(24, 20, 3, 4))}},
          {}};
}

// Deflate streams in small blocks: a member gzip wrote, one zlib wrote with
// a name, a zip entry, and a file with none.
Sample deflated() {
  const std::vector<uint8_t> text = deflate_fixtures::text(6000, 4);
  const auto str = [](const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); };
  return {{{"head.xml.gz", readFile(kData + "/freedesktop-head.xml.gz")},
           {"text.gz", str(deflate_fixtures::gzipOf(text, 6, 8))},
           {"a.zip", str(deflate_fixtures::zipEntry("a.txt", text, true, true))},
           {"b.bin", syntheticCode(3000)}},
          {"-B4K", "-T", "2"}};
}

Sample sample(const std::string& name) {
  if (name == "blocks" || name == "copies") return blocks(name == "copies");
  if (name == "deflate") return deflated();
  return name == "jpegs" ? jpegs() : images();
}

// The sample written below in/ of t and archived as a.vemrik at a level; the
// archive comes back without its trailer, which holds the files' modes and
// times.
std::string archiveOf(const TempDir& t, const Sample& s, int level) {
  for (const auto& f : s.files) writeFile(t / ("in/" + f.first), f.second);
  std::vector<std::string> args = {"-" + std::to_string(level)};
  args.insert(args.end(), s.options.begin(), s.options.end());
  args.insert(args.end(), {"a", "in"});
  const RunResult r = runVemrik(args, t.path());
  EXPECT_EQ(r.status, 0) << r.out;
  const std::string archive = readFile(t / "a.vemrik");
  const size_t trailer = 20 + 20 * s.files.size();
  return archive.size() < trailer ? "" : archive.substr(0, archive.size() - trailer);
}

}  // namespace

// Committed block archives, one with copies: they extract to the sample and
// are made again.
class CommittedSample : public testing::TestWithParam<std::pair<const char*, int>> {};

TEST_P(CommittedSample, ExtractsAndIsReproduced) {
  const Sample s = sample(GetParam().first);
  const std::string name = GetParam().first + std::string("-") + std::to_string(GetParam().second) + ".vemrik";
  TempDir t;
  const std::string again = archiveOf(t, s, GetParam().second);
  const RunResult r = runVemrik({"-d", kData + "/" + name, "out"}, t.path());
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(runShell("diff -r in out/in", t.path()).status, 0);
  const std::string committed = readFile(kData + "/" + name);
  EXPECT_TRUE(committed.compare(0, committed.size() - (20 + 20 * s.files.size()), again) == 0) << name;
}

INSTANTIATE_TEST_SUITE_P(Samples, CommittedSample,
                         testing::Values(std::make_pair("blocks", 1), std::make_pair("copies", 5),
                                         std::make_pair("deflate", 1)),
                         [](const auto& info) { return info.param.first + std::to_string(info.param.second); });

struct Pinned {
  const char* sample;
  int level;
  size_t size;
  uint32_t crc;
};

const Pinned pinned[] = {
    {"blocks", 0, 12721, 0x8f2aa2ecu},
    {"blocks", 1, 4694, 0x14225454u},
    {"blocks", 2, 4695, 0x405efeb5u},
    {"blocks", 3, 4694, 0x77ce5081u},
    {"blocks", 4, 4627, 0x67ff87d4u},
    {"blocks", 5, 4627, 0xc1f22a39u},
    {"blocks", 6, 4627, 0xd17b7da2u},
    {"blocks", 7, 4626, 0xd9c7beedu},
    {"blocks", 8, 4625, 0xa8553718u},
    {"blocks", 9, 4624, 0x2431e5ddu},
    {"copies", 0, 12798, 0x2d8b153au},
    {"copies", 1, 4855, 0x4e90725au},
    {"copies", 2, 4856, 0x59c33727u},
    {"copies", 3, 4855, 0xd8fa72d6u},
    {"copies", 4, 4751, 0x40d6ed67u},
    {"copies", 5, 4752, 0xf884d55cu},
    {"copies", 6, 4752, 0x5acf9fb5u},
    {"copies", 7, 4752, 0x5f496a55u},
    {"copies", 8, 4751, 0x627cf969u},
    {"copies", 9, 4750, 0x2a3d9f33u},
    {"jpegs", 0, 16265, 0x16f74f9fu},
    {"jpegs", 1, 7792, 0x40063891u},
    {"jpegs", 2, 7746, 0x39da316cu},
    {"jpegs", 3, 7743, 0xc7655a09u},
    {"jpegs", 4, 7694, 0x7565247au},
    {"jpegs", 5, 7697, 0x14ddeb2du},
    {"jpegs", 6, 7696, 0xb69efc38u},
    {"jpegs", 7, 7697, 0x1f3ee153u},
    {"jpegs", 8, 7698, 0x070d54abu},
    {"jpegs", 9, 7698, 0x4284d512u},
    {"images", 0, 6790, 0x231abcf4u},
    {"images", 1, 3554, 0x55692c24u},
    {"images", 2, 3554, 0xc7b0df13u},
    {"images", 3, 3553, 0xef1af445u},
    {"images", 4, 3436, 0x78caff20u},
    {"images", 5, 3436, 0x6ec40a8bu},
    {"images", 6, 3436, 0x4ebf3996u},
    {"images", 7, 3436, 0x4f3b393au},
    {"images", 8, 3436, 0x9815c328u},
    {"images", 9, 3435, 0x3ffadc33u},
};

class PinnedSample : public testing::TestWithParam<Pinned> {};

TEST_P(PinnedSample, HasItsPinnedSizeAndChecksum) {
  TempDir t;
  const std::string archive = archiveOf(t, sample(GetParam().sample), GetParam().level);
  vemrik::Crc32 crc;
  crc.add(archive.data(), archive.size());
  EXPECT_EQ(archive.size(), GetParam().size);
  EXPECT_EQ(crc.value(), GetParam().crc) << std::hex << crc.value();
}

INSTANTIATE_TEST_SUITE_P(Samples, PinnedSample, testing::ValuesIn(pinned), [](const auto& info) {
  return info.param.sample + std::string("_level") + std::to_string(info.param.level);
});

// The memory figure a run prints counts the models' tables and what the
// command line keeps of names: pinned for compression, extraction into
// directories it makes, comparison, listing and a block archive.
TEST(PrintedMemory, IsPinned) {
  TempDir t;
  for (const auto& f : images().files) writeFile(t / ("in/sub/" + f.first), f.second);
  const struct {
    std::vector<std::string> args;
    const char* used;
  } runs[] = {
      {{"-1", "a", "in"}, "used 41401597 bytes"},
      {{"-d", "a.vemrik", "out"}, "used 41399340 bytes"},
      {{"-d", "a.vemrik", "out"}, "used 41399328 bytes"},
      {{"-t", "a.vemrik"}, "used 41399222 bytes"},
      {{"-2", "-B", "-T1", "b", "in"}, "used 48610557 bytes"},
  };
  for (const auto& run : runs) {
    const RunResult r = runVemrik(run.args, t.path());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(r.out.find(run.used) != std::string::npos) << run.args[0] << " " << run.args[1] << ": " << r.out;
  }
}
