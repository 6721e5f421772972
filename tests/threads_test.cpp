// SPDX-License-Identifier: GPL-3.0-or-later
// Compression ahead on a thread of its own must code exactly what one thread
// codes: the same archive and the same printed sizes for every thread count,
// and for every mixer kernel, on inputs that reach every model; each archive
// extracts with any kernel. Below that, the count the two threads wait on
// must deliver every item.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/lockstep.h"
#include "core/mixer_kernels.h"
#include "core/primitives.h"
#include "e2e.h"
#include "image_fixtures.h"
#include "vemrik/testing.h"
#include "vemrik/vemrik.h"

namespace {

const std::string kData = VEMRIK_TEST_DATA;

// Text, x86 code, a 24-bit bitmap, a grey map, a JPEG and a table of
// fixed-length records.
std::vector<vemrik::Buffer> everyKind() {
  std::string bmp = fixtures::bmpHeader(54, 48, 40, 24);
  for (int i = 0; i < 48 * 40 * 3; ++i) bmp += char((i * 7 / 3 + (i / 144) * 5) & 255);
  std::string pgm = "P5\n40 40\n255\n";
  for (int i = 0; i < 40 * 40; ++i) pgm += char((i % 40) * 3 + (i / 40) * 2);
  std::string table;
  for (int r = 0; r < 300; ++r) {
    std::string row = "id" + std::to_string(1000 + r) + ";name" + std::to_string(r % 17) + ";";
    row.resize(32, ' ');
    table += row;
  }
  return {{"text.txt", sampleText(12000)}, {"code.bin", syntheticCode(9000)},
          {"picture.bmp", bmp},            {"grey.pgm", pgm},
          {"photo.jpg", readFile(kData + "/jpeg-photo.jpg")}, {"records.tab", table}};
}

class Threads : public testing::TestWithParam<int> {};

// One thread codes alone; two or more model ahead on a second. The program
// takes no more threads than the processors it may run on, and says so; the
// archive and what else it prints are the same for every count.
TEST_P(Threads, EveryCountWritesTheSameArchive) {
  const std::string level = std::to_string(GetParam());
  TempDir t;
  for (const vemrik::Buffer& f : everyKind()) writeFile(t / ("in/" + f.name), f.bytes);
  const int counts[] = {1, 2, 3, 8};
  std::vector<std::string> printed;
  for (int n : counts) {
    const std::string run = "VEMRIK_THREADS=" + std::to_string(n) + " \"$VEMRIK\" -" + level;
    const RunResult r = runShell(run + " a" + std::to_string(n) + " in", t.path());
    ASSERT_EQ(r.status, 0) << r.out;
    // What the run prints, its archive's name and its time aside, is the
    // same too: the sizes after each file and the kinds of data recognised.
    std::string said;
    size_t from = 0;
    while (from < r.out.size()) {
      size_t to = r.out.find('\n', from);
      if (to == std::string::npos) to = r.out.size();
      const std::string line = r.out.substr(from, to - from);
      if (line.compare(0, 5, "Time ") != 0 && line.compare(0, 17, "Creating archive ") != 0 &&
          line.compare(0, 15, "VEMRIK_THREADS=") != 0)
        said += line + "\n";
      from = to + 1;
    }
    printed.push_back(said);
  }
  const std::string one = readFile(t / "a1.vemrik");
  for (size_t i = 0; i < printed.size(); ++i) {
    const int n = counts[i];
    EXPECT_TRUE(readFile(t / ("a" + std::to_string(n) + ".vemrik")) == one) << n << " threads";
    EXPECT_EQ(printed[i], printed[0]) << n << " threads";
  }
  const RunResult r = runShell("\"$VEMRIK\" -d a8.vemrik x", t.path());
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(runShell("diff -r in x/in", t.path()).status, 0);
}

// The files of an archive, extracted with the named mixer kernel.
std::vector<std::string> extractWith(const std::string& archive, const char* kernel) {
  vemrik::MemoryAccount mem;
  vemrik::Events quiet;
  vemrik::BufferSource in(archive);
  vemrik::ArchiveReader reader(mem, in, quiet);
  vemrik::testing::useKernel(reader, kernel);
  std::vector<std::string> files;
  for (size_t i = 0; i < reader.entries().size(); ++i) {
    files.emplace_back();
    vemrik::StringSink out(files.back());
    reader.extract(out);
  }
  reader.close();
  return files;
}

INSTANTIATE_TEST_SUITE_P(Levels, Threads, testing::Values(1, 5, 9));

// Each kernel this processor runs, named for the run, on one thread and
// ahead on a second: the archive of the scalar kernel on one thread, at a
// level of each predictor.
class Kernels : public testing::TestWithParam<int> {};

TEST_P(Kernels, EveryKernelWritesTheSameArchive) {
  const std::vector<vemrik::Buffer> files = everyKind();
  std::vector<std::string> bytes;
  for (const vemrik::Buffer& f : files) bytes.push_back(f.bytes);
  vemrik::WriterOptions options;
  options.level = GetParam();
  const std::string reference = vemrik::testing::compressBuffers(files, options, "scalar");
  for (const char* kernel : {"scalar", "sse2", "avx2", "avx512"}) {
    if (!vemrik::findMixerKernel(kernel)) continue;
    for (int threads : {1, 2}) {
      options.threads = threads;
      EXPECT_TRUE(vemrik::testing::compressBuffers(files, options, kernel) == reference)
          << kernel << ", " << threads << " threads";
    }
    EXPECT_EQ(extractWith(reference, kernel), bytes) << kernel;
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, Kernels, testing::Values(1, 4));

// A kernel name that is not one, named to either, is the caller's
// error.
TEST(KernelNames, AnUnknownNameIsRefused) {
  const std::string archive = vemrik::compressBuffers({{"a", "abc"}});
  const std::function<void()> uses[] = {[] {
                                          vemrik::testing::compressBuffers({{"a", "abc"}}, vemrik::WriterOptions(),
                                                                           "avx1024");
                                        },
                                        [&] { extractWith(archive, "avx1024"); }};
  for (const auto& use : uses) {
    try {
      use();
      ADD_FAILURE() << "avx1024 was taken for a kernel";
    } catch (const vemrik::Error& e) {
      EXPECT_EQ(e.kind(), vemrik::ErrorKind::usage);
      EXPECT_STREQ(e.what(), "no mixer kernel is called \"avx1024\" (the kernels are scalar, sse2, avx2 and avx512)");
    }
  }
}

// A raiser that fills a small ring and a waiter that, once it has spun,
// sleeps for more than the ring holds: the raiser, waiting for room, rouses
// it, and every item arrives in order.
TEST(Counter, ASleeperWantingMoreThanTheRingHoldsIsRoused) {
  using vemrik::U32;
  constexpr U32 capacity = 64, total = 50000;
  std::vector<U32> ring(capacity);
  vemrik::Counter made, taken;
  std::thread raiser([&] {
    U32 room = 0;
    for (U32 i = 0; i < total; ++i) {
      if (i - room >= capacity) {
        made.publish(i);
        made.rouse();
        room = taken.awaitAtLeast(i - capacity + 1, i - capacity / 2);
        made.calm();
      }
      ring[i % capacity] = i * 7;
      if (i % 8 == 7) made.publish(i + 1);
    }
    made.publish(total);
  });
  U32 wrong = 0, seen = 0;
  for (U32 i = 0; i < total;) {
    if (i == seen) seen = made.awaitAtLeast(i + 1, std::min(i + 4 * capacity, total));
    for (; i != seen; ++i) {
      if (ring[i % capacity] != i * 7) ++wrong;
      if (i % 8 == 7) taken.publish(i + 1);
    }
  }
  raiser.join();
  EXPECT_EQ(wrong, 0u);
}

}  // namespace
