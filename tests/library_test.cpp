// The library in process: runs one after the other, and at the same time in
// two threads, each giving exactly the archive the program writes.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e.h"
#include "vemrik/vemrik.h"

namespace {

using Files = std::vector<std::pair<std::string, std::string>>;  // stored name, bytes

// Calls to a few targets from many places, as compiled code has.
std::string callHeavyCode(size_t n) {
  std::string s;
  unsigned x = 7;
  while (s.size() < n) {
    x = x * 1103515245u + 12345u;
    const unsigned rel = 0x2000 + (x >> 16) % 10 * 0x30 - unsigned(s.size() + 5);
    s += char(0xe8);
    for (int k = 0; k < 4; ++k) s += char(rel >> (8 * k) & 255);
    s.append(1 + (x >> 8) % 7, char(0x48 + (x >> 4) % 8));
  }
  s.resize(n);
  return s;
}

Files sampleFiles() {
  return {{"text.txt", sampleText(20000)}, {"code.bin", callHeavyCode(9000)}, {"noise", randomBytes(3000, 3)},
          {"empty", ""}};
}

void writeInputs(const TempDir& t, const Files& files) {
  for (const auto& f : files) writeFile(t / ("in/" + f.first), f.second);
}

// Compresses the files of t/in with the library into archive.
void compressInProcess(const TempDir& t, const Files& files, int level, const std::string& archive) {
  vemrik::MemoryAccount mem;
  vemrik::Events quiet;
  vemrik::ArchiveWriter w(mem, level, quiet);
  for (const auto& f : files)
    ASSERT_EQ(w.add(f.first.c_str(), (t / ("in/" + f.first)).c_str(), int64_t(f.second.size())),
              vemrik::Refusal::none);
  w.create(archive.c_str());
  for (size_t i = 0; i < files.size(); ++i) w.compressNext();
  w.finish();
  w.close();
}

// Extracts archive with the library and returns each entry's bytes.
Files extractInProcess(const std::string& archive, const std::string& scratch) {
  vemrik::MemoryAccount mem;
  vemrik::Events quiet;
  vemrik::ArchiveReader r(mem, archive.c_str(), quiet);
  Files out;
  for (const vemrik::Entry& e : r.entries()) {
    std::FILE* f = std::fopen(scratch.c_str(), "wb");
    r.extract(f);
    std::fclose(f);
    out.emplace_back(e.name, readFile(scratch));
  }
  r.close();
  return out;
}

// The program's archive of t/in at a level.
std::string cliArchive(const TempDir& t, const Files& files, int level) {
  std::string command = "cd in && \"$VEMRIK\" -" + std::to_string(level) + " ../cli";
  for (const auto& f : files) command += " " + f.first;
  EXPECT_EQ(runShell(command, t.path()).status, 0);
  return readFile(t / "cli.vemrik");
}

TEST(Library, RunsOneAfterTheOtherAreIndependent) {
  TempDir t;
  const Files files = sampleFiles();
  writeInputs(t, files);
  for (int level : {5, 2}) {
    const std::string archive = t / ("lib" + std::to_string(level) + ".vemrik");
    compressInProcess(t, files, level, archive);
    EXPECT_TRUE(readFile(archive) == cliArchive(t, files, level)) << "level " << level;
  }
  for (int level : {5, 2}) EXPECT_EQ(extractInProcess(t / ("lib" + std::to_string(level) + ".vemrik"), t / "x"), files);
}

TEST(Library, TwoThreadsWriteWhatTwoRunsWrite) {
  TempDir t;
  const Files files = sampleFiles();
  writeInputs(t, files);
  const std::string a = t / "a.vemrik", b = t / "b.vemrik";
  std::thread first([&] { compressInProcess(t, files, 4, a); });
  std::thread second([&] { compressInProcess(t, files, 1, b); });
  first.join();
  second.join();
  EXPECT_TRUE(readFile(a) == cliArchive(t, files, 4));
  EXPECT_TRUE(readFile(b) == cliArchive(t, files, 1));
  Files fromA, fromB;
  std::thread third([&] { fromA = extractInProcess(a, t / "xa"); });
  std::thread fourth([&] { fromB = extractInProcess(b, t / "xb"); });
  third.join();
  fourth.join();
  EXPECT_EQ(fromA, files);
  EXPECT_EQ(fromB, files);
}

TEST(Library, DamagedStreamThrowsTheError) {
  TempDir t;
  const Files files = {{"text.txt", sampleText(5000)}};
  writeInputs(t, files);
  const std::string archive = t / "a.vemrik";
  compressInProcess(t, files, 3, archive);
  std::string bytes = readFile(archive);
  bytes[bytes.size() / 2] ^= 1;
  writeFile(archive, bytes);
  try {
    extractInProcess(archive, t / "x");
    FAIL() << "no error";
  } catch (const vemrik::Error& e) {
    EXPECT_TRUE(contains(e.what(), "archive damaged")) << e.what();
  }
}

}  // namespace
