// SPDX-License-Identifier: GPL-3.0-or-later
// Images through the real program: 24-bit and 8-bit bitmaps, a grey map, a
// TIFF and a tar of them round-trip at levels 1, 5 and 9, and each image the
// models take is noted as it is recognised.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e.h"
#include "image_fixtures.h"

namespace {

using namespace fixtures;

// A bitmap header with a negative width keeps the 24-bit model on with a
// negative row length, so the general models run beside it; a grey map
// inside it, with a header start among its pixels, keeps the 8-bit model on
// with a row length of 0. At level 5 the mixer is then offered more inputs
// than it has slots.
std::string crowded() {
  std::string grey = pixels(16, 16, 1, 9);
  grey.replace(40, 3, "P5 ");
  return bmpHeader(54, -4, -400, 24) + "P5 16 16 255\n" + grey + pixels(64, 60, 1, 10);
}

struct Input {
  const char* name;
  std::string bytes;
  const char* note;  // printed when the file is compressed
};

// Each level codes two archives (off a terminal, a space sets each note off
// from what follows): the files one after the other (the 8-bit
// bitmap first, since only at the stream start are its pixels where its model
// looks) and a tar of the images, in which they start 512 bytes or more into
// the stream.
TEST(Images, RoundTripAndNotes) {
  const std::vector<Input> inputs = {
      {"palette.bmp", bmp8Header(64, 48) + pixels(64, 48, 1, 2), "BMP(8-bit) 64x48 "},
      {"rgb.bmp", bmpHeader(54, 64, 48, 24) + pixels(64, 48, 3, 1), "BMP 64x48 "},
      {"grey.pgm", "P5\n# grey\n64 48\n255\n" + pixels(64, 48, 1, 3), "PGM 64x48 "},
      {"rgb.tif", tiff(tiffEntries(48, 40, 3), 8, pixels(48, 40, 3, 4)), "TIFF 48x40x3 "},
      {"crowded.bin", crowded(), "PGM 16x16 "},
  };
  TempDir t;
  std::vector<std::string> names;
  for (const Input& in : inputs) {
    writeFile(t / ("files/" + std::string(in.name)), in.bytes);
    names.push_back(in.name);
  }
  ASSERT_EQ(runShell("cd files && tar -cf ../images.tar rgb.bmp palette.bmp grey.pgm rgb.tif", t.path()).status, 0);
  for (int level : {1, 5, 9}) {
    SCOPED_TRACE("level " + std::to_string(level));
    std::vector<std::string> args = {"-" + std::to_string(level), "--keep-order", "../a"};
    args.insert(args.end(), names.begin(), names.end());
    RunResult r = runVemrik(args, t / "files");
    ASSERT_EQ(r.status, 0) << r.out;
    for (const Input& in : inputs) EXPECT_TRUE(contains(r.out, in.note)) << in.note << "\n" << r.out;
    r = runVemrik({"-d", "a.vemrik", "out"}, t.path());
    ASSERT_EQ(r.status, 0) << r.out;
    for (const Input& in : inputs) EXPECT_TRUE(readFile(t / ("out/" + std::string(in.name))) == in.bytes) << in.name;

    r = runVemrik({"-" + std::to_string(level), "b", "images.tar"}, t.path());
    ASSERT_EQ(r.status, 0) << r.out;
    for (const char* note : {"BMP 64x48 ", "PGM 64x48 ", "TIFF 48x40x3 "}) EXPECT_TRUE(contains(r.out, note)) << r.out;
    EXPECT_FALSE(contains(r.out, "BMP(8-bit)")) << r.out;
    r = runVemrik({"-d", "b.vemrik", "out"}, t.path());
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(readFile(t / "out/images.tar") == readFile(t / "images.tar"));
    runShell("rm -rf out a.vemrik b.vemrik", t.path());
  }
}

}  // namespace
