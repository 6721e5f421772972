// SPDX-License-Identifier: GPL-3.0-or-later
// The library in process: runs one after the other, and at the same time in
// two threads, each giving exactly the archive the program writes; the
// buffer forms and their options; errors, their kinds and text; and a caller's
// own sources and sinks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e.h"
#include "vemrik/files.h"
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

// Compresses the files of t/in with the library into archive, reading them
// as the program does.
void compressInProcess(const TempDir& t, const Files& files, int level, const std::string& archive) {
  vemrik::MemoryAccount mem;
  vemrik::Events quiet;
  vemrik::WriterOptions options;
  options.level = level;
  vemrik::ArchiveWriter w(mem, quiet, options);
  for (const auto& f : files) ASSERT_EQ(w.add(f.first.c_str(), int64_t(f.second.size())), vemrik::Refusal::none);
  vemrik::files::ArchiveFile out(archive);
  w.start(out);
  for (const auto& f : files) {
    vemrik::files::InputFile in(t / ("in/" + f.first));
    w.compressNext(in, in.attributes());
  }
  w.finish();
  out.commit();
}

// Extracts archive with the library and returns each entry's bytes.
Files extractInProcess(const std::string& archive) {
  vemrik::MemoryAccount mem;
  vemrik::Events quiet;
  vemrik::files::InputFile in(archive);
  vemrik::ArchiveReader r(mem, in, quiet);
  Files out;
  for (const vemrik::Entry& e : r.entries()) {
    out.emplace_back(e.name, std::string());
    vemrik::StringSink sink(out.back().second);
    r.extract(sink);
  }
  r.close();
  return out;
}

// The program's archive of t/in at a level, in the order given unless
// forRatio.
std::string cliArchive(const TempDir& t, const Files& files, int level, bool forRatio = false) {
  std::string command =
      "cd in && \"$VEMRIK\" -" + std::to_string(level) + (forRatio ? "" : " --keep-order") + " ../cli";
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
  for (int level : {5, 2}) EXPECT_EQ(extractInProcess(t / ("lib" + std::to_string(level) + ".vemrik")), files);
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
  std::thread third([&] { fromA = extractInProcess(a); });
  std::thread fourth([&] { fromB = extractInProcess(b); });
  third.join();
  fourth.join();
  EXPECT_EQ(fromA, files);
  EXPECT_EQ(fromB, files);
}

// The buffers' archive is the program's archive of the same files, in the
// same order, but for the file attributes in the checksums, which buffers do
// not have.
TEST(Library, BuffersMakeTheProgramsArchive) {
  TempDir t;
  const Files files = sampleFiles();
  writeInputs(t, files);
  std::vector<vemrik::Buffer> buffers;
  for (const auto& f : files) buffers.push_back({f.first, f.second});
  for (int level : {0, 1, 5}) {
    vemrik::WriterOptions options;
    options.level = level;
    options.order = vemrik::FileOrder::forRatio;
    const std::string archive = vemrik::compressBuffers(buffers, options);
    EXPECT_TRUE(asPlainFormat(archive, files.size()) == asPlainFormat(cliArchive(t, files, level, true), files.size()))
        << "level " << level;
    Files back;
    for (const vemrik::Buffer& b : vemrik::extractBuffers(archive)) back.emplace_back(b.name, b.bytes);
    std::sort(back.begin(), back.end());
    Files sorted = files;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(back, sorted) << "level " << level;
  }
}

vemrik::ErrorKind kindOf(const std::function<void()>& run) {
  try {
    run();
  } catch (const vemrik::Error& e) {
    return e.kind();
  }
  ADD_FAILURE() << "no error";
  return vemrik::ErrorKind::usage;
}

TEST(Library, ErrorsCarryTheirKind) {
  const std::string archive = vemrik::compressBuffers({{"text.txt", sampleText(5000)}});
  std::string flipped = archive;
  flipped[flipped.size() / 2] ^= 1;
  const struct {
    std::string bytes;
    vemrik::ErrorKind kind;
  } cases[] = {
      {archive.substr(0, archive.size() - 30), vemrik::ErrorKind::truncated},
      {archive.substr(0, 12), vemrik::ErrorKind::truncated},
      {flipped, vemrik::ErrorKind::damaged},
      {"not an archive", vemrik::ErrorKind::damaged},
  };
  for (const auto& c : cases) EXPECT_EQ(kindOf([&] { vemrik::extractBuffers(c.bytes); }), c.kind) << c.bytes.size();
  vemrik::WriterOptions bad;
  bad.level = 10;
  EXPECT_EQ(kindOf([&] { vemrik::compressBuffers({}, bad); }), vemrik::ErrorKind::usage);
  EXPECT_EQ(kindOf([&] { vemrik::compressBuffers({{"a\tb", "x"}}); }), vemrik::ErrorKind::refusedName);
  // Options of a build that knew other members are refused, not misread.
  vemrik::WriterOptions other;
  other.structSize -= 4;
  EXPECT_EQ(kindOf([&] { vemrik::compressBuffers({}, other); }), vemrik::ErrorKind::usage);
  vemrik::ReaderOptions otherReader;
  otherReader.structSize += 8;
  EXPECT_EQ(kindOf([&] { vemrik::extractBuffers(archive, otherReader); }), vemrik::ErrorKind::usage);
}

// The reader's options reach the buffer form: errors name the archive as
// asked, and a block archive decodes on the threads asked for.
TEST(Library, ExtractBuffersTakesReaderOptions) {
  const std::vector<vemrik::Buffer> files = {{"a", sampleText(30000)}, {"b", randomBytes(5000, 4)}};
  vemrik::WriterOptions blocks;
  blocks.level = 1;
  blocks.blockSize = 8192;
  const std::string archive = vemrik::compressBuffers(files, blocks);
  vemrik::ReaderOptions options;
  options.name = "mine";
  options.threads = 3;
  const std::vector<vemrik::Buffer> back = vemrik::extractBuffers(archive, options);
  ASSERT_EQ(back.size(), files.size());
  for (size_t i = 0; i < files.size(); ++i) EXPECT_TRUE(back[i].bytes == files[i].bytes) << files[i].name;
  try {
    vemrik::extractBuffers(archive.substr(0, archive.size() - 5), options);
    ADD_FAILURE() << "no error";
  } catch (const vemrik::Error& e) {
    EXPECT_STREQ(e.what(), "mine: archive is truncated");
  }
}

// A system error says what befell which file, as the system words it.
TEST(Library, SystemErrorsHaveText) {
  TempDir t;
  try {
    vemrik::files::InputFile missing(t / "missing");
    ADD_FAILURE() << "no error";
  } catch (const vemrik::Error& e) {
    EXPECT_EQ(e.systemCode(), ENOENT);
    EXPECT_EQ(e.file(), t / "missing");
    EXPECT_EQ(std::string(e.what()), t / "missing" + ": " + std::strerror(ENOENT));
  }
}

// The file-system side throws on failure and answers with a value what is
// no failure: a name not there, a link in the way.
TEST(Library, FilesThrowFailuresAndAnswerTheRest) {
  using vemrik::files::Reach;
  TempDir t;
  writeFile(t / "plain", "x");
  ASSERT_EQ(symlink("plain", (t / "link").c_str()), 0);
  struct : vemrik::files::DirectoryMade {
    void made(const std::string&) override {}
  } none;
  const std::string dir = t.path() + "/";
  int dirfd = -1;
  std::string leaf;
  EXPECT_EQ(vemrik::files::reachParent(dir, "no/such/file", false, &dirfd, &leaf, none), Reach::missing);
  EXPECT_EQ(vemrik::files::reachParent(dir, "plain/file", false, &dirfd, &leaf, none), Reach::link);
  EXPECT_EQ(vemrik::files::reachParent(dir, "link/file", false, &dirfd, &leaf, none), Reach::link);
  ASSERT_EQ(vemrik::files::reachParent(dir, "plain", false, &dirfd, &leaf, none), Reach::ok);
  const struct {
    const char* leaf;
    Reach reach;
  } files[] = {{"missing", Reach::missing}, {"link", Reach::link}, {"plain", Reach::ok}};
  for (const auto& f : files) {
    std::unique_ptr<vemrik::files::InputFile> file;
    EXPECT_EQ(vemrik::files::openExisting(dirfd, f.leaf, f.leaf, &file), f.reach) << f.leaf;
    EXPECT_EQ(file != nullptr, f.reach == Reach::ok) << f.leaf;
  }
  vemrik::files::OutputFile out;
  out.create(dirfd, "made", "label/made");
  out.write("y", 1);
  out.commit();
  EXPECT_EQ(readFile(t / "made"), "y");
  // A failure names the file as the caller does.
  try {
    vemrik::files::OutputFile unmade;
    unmade.create(-1, "x", "label/x");
    ADD_FAILURE() << "no error";
  } catch (const vemrik::Error& e) {
    EXPECT_EQ(e.systemCode(), EBADF);
    EXPECT_EQ(e.file(), "label/x");
  }
}

// A caller's source and sink: their errors reach the caller as they were
// thrown (a file's own trouble named after the file), and a source that
// ends early is said to have shrunk.
TEST(Library, CallersSourcesAndSinks) {
  struct Failing : vemrik::Source {
    std::string bytes;
    size_t failAt;
    size_t readAt(int64_t offset, void* p, size_t n) override {
      if (size_t(offset) + n > failAt) throw vemrik::Error::system("the source", EIO);
      std::memcpy(p, bytes.data() + offset, n);
      return n;
    }
    int64_t size() override { return int64_t(bytes.size()); }
  };
  struct Full : vemrik::Sink {
    void write(const void*, size_t) override { throw vemrik::Error::system("the sink", ENOSPC); }
  };
  vemrik::MemoryAccount mem;
  vemrik::Events quiet;
  std::string out;
  vemrik::StringSink sink(out);
  {
    vemrik::ArchiveWriter w(mem, quiet);
    w.add("f", 100000, "label/f");
    w.start(sink);
    Failing source;
    source.bytes = sampleText(100000);
    source.failAt = 50000;
    try {
      w.compressNext(source);
      ADD_FAILURE() << "no error";
    } catch (const vemrik::Error& e) {
      EXPECT_EQ(e.systemCode(), EIO);
      EXPECT_EQ(e.file(), "the source");
      EXPECT_EQ(std::string(e.what()), std::string("the source: ") + std::strerror(EIO));
    }
  }
  // A source of another size than listed is not the file the header lists,
  // in one stream and in blocks.
  const struct {
    size_t bytes;
    const char* message;
  } sizes[] = {
      {1000, "label/f: the file became shorter while it was being compressed"},
      {100001, "label/f: the file became longer while it was being compressed"},
  };
  for (const auto& c : sizes) {
    for (int64_t blockSize : {int64_t(0), int64_t(65536)}) {
      vemrik::WriterOptions options;
      options.blockSize = blockSize;
      vemrik::ArchiveWriter w(mem, quiet, options);
      w.add("f", 100000, "label/f");
      w.start(sink);
      const std::string bytes = sampleText(c.bytes);
      vemrik::BufferSource other(bytes);
      try {
        w.compressNext(other);
        ADD_FAILURE() << "no error";
      } catch (const vemrik::Error& e) {
        EXPECT_EQ(e.kind(), vemrik::ErrorKind::io);
        EXPECT_STREQ(e.what(), c.message) << blockSize;
      }
    }
  }
  vemrik::ArchiveWriter w(mem, quiet);
  w.add("f", 1, nullptr);
  Full full;
  try {
    w.start(full);
    ADD_FAILURE() << "no error";
  } catch (const vemrik::Error& e) {
    EXPECT_EQ(e.systemCode(), ENOSPC);
    EXPECT_EQ(std::string(e.what()), std::string("the sink: ") + std::strerror(ENOSPC));
  }
}

}  // namespace

// The default block size follows the input's size: halved while the input
// would fill fewer than eight blocks, down to the level's least size.
TEST(Library, DefaultBlockSizeFollowsTheInput) {
  constexpr int64_t MiB = int64_t(1) << 20;
  const struct {
    int level;
    int64_t input, size;
  } cases[] = {
      {1, 0, 2 * MiB},         {1, 32 * MiB - 1, 2 * MiB}, {1, 32 * MiB, 4 * MiB},  {5, 24 * MiB, 2 * MiB},
      {5, 40 * MiB, 4 * MiB},  {5, 64 * MiB, 8 * MiB},     {5, 1 << 30, 8 * MiB},   {7, 0, 4 * MiB},
      {8, 100 * MiB, 8 * MiB}, {8, 200 * MiB, 16 * MiB},   {9, 2000 * MiB, 64 * MiB},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vemrik::defaultBlockSize(c.level, c.input), c.size) << "level " << c.level << ", " << c.input;
    EXPECT_LE(c.size, vemrik::defaultBlockSize(c.level));
  }
  // A writer asked for blocks for its input says which size it took.
  vemrik::MemoryAccount mem;
  vemrik::Events events;
  vemrik::WriterOptions options;
  options.level = 1;
  options.blockSize = vemrik::blocksForInput;
  vemrik::ArchiveWriter writer(mem, events, options);
  const std::string bytes = "some bytes";
  vemrik::BufferSource source(bytes);
  writer.add("f", int64_t(bytes.size()), nullptr, &source);
  std::string archive;
  vemrik::StringSink sink(archive);
  writer.start(sink);
  EXPECT_EQ(writer.blockSize(), 2 * MiB);
  EXPECT_EQ(writer.blocks(), 1);
  writer.compressNext(source);
  writer.finish();
  EXPECT_EQ(vemrik::extractBuffers(archive).at(0).bytes, bytes);
}
