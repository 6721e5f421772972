// SPDX-License-Identifier: GPL-3.0-or-later
// Block archives: the same archive whatever the thread count, from the
// program and the library alike; a damaged block costs only the files in it;
// a cut one is cut; and a reader of either kind of archive refuses the other
// kind clearly instead of decoding it.
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "archive/blocks.h"
#include "archive/crc32.h"
#include "e2e.h"
#include "vemrik/vemrik.h"

namespace {

// Bytes of the trailer of an archive of n files.
size_t trailerBytes(size_t n) { return 20 + 20 * n; }

// Four files of 20000 bytes in all, in the order the walk lists them: one
// that spans blocks, one empty, one of noise.
const std::vector<vemrik::Buffer> inputs = {{"in/a.txt", sampleText(7000)},
                                            {"in/b.bin", syntheticCode(9000)},
                                            {"in/c.noise", randomBytes(4000, 2)},
                                            {"in/empty", ""}};

void writeInputs(const TempDir& t) {
  for (const vemrik::Buffer& f : inputs) writeFile(t / f.name, f.bytes);
}

// The threads the program takes for -T n: it caps a count above the
// processors this process may run on.
int threadsTaken(int n) {
  cpu_set_t set;
  const int processors = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  return n < processors ? n : processors;
}

class BlockThreads : public testing::TestWithParam<int> {};

// Blocks of 4 KiB: five of them, more than most counts here run at once,
// fewer than the last. The memory they may take is given, so that the
// machine's free memory does not decide how many run at once.
TEST_P(BlockThreads, EveryCountWritesTheSameArchive) {
  const std::string level = "-" + std::to_string(GetParam());
  TempDir t;
  writeInputs(t);
  for (int n : {1, 2, 3, 8}) {
    const RunResult r =
        runVemrik({level, "--keep-order", "-B4K", "--memory=4G", "-T", std::to_string(n), "a" + std::to_string(n), "in"},
                  t.path());
    ASSERT_EQ(r.status, 0) << r.out;
    const int taken = threadsTaken(n);
    EXPECT_TRUE(contains(r.out, "5 block(s) of 4 KiB, " + std::to_string(taken < 5 ? taken : 5) + " at once")) << r.out;
  }
  // Two blocks and two threads for each: each block's models also run ahead
  // of its coding, to the same archive.
  for (const char* n : {"1", "4"})
    ASSERT_EQ(runVemrik({level, "--keep-order", "-B16K", "-T", n, std::string("p") + n, "in"}, t.path()).status, 0);
  EXPECT_TRUE(readFile(t / "p1.vemrik") == readFile(t / "p4.vemrik"));
  // Memory for one block in flight, fewer than the threads on any machine
  // of two processors or more.
  const RunResult capped = runVemrik(
      {level, "--keep-order", "-B4K", "-T", "8", GetParam() == 1 ? "--memory=60M" : "--memory=100M", "capped", "in"},
      t.path());
  ASSERT_EQ(capped.status, 0) << capped.out;
  const std::string wanted = std::to_string(threadsTaken(8));
  EXPECT_TRUE(contains(capped.out, ", 1 at once" + (wanted == "1" ? "" : " (fewer than " + wanted + " threads")))
      << capped.out;
  const std::string one = readFile(t / "a1.vemrik");
  for (const char* name : {"a2", "a3", "a8", "capped"})
    EXPECT_TRUE(readFile(t / (std::string(name) + ".vemrik")) == one) << name;

  // The library's writer makes the program's archive, but for the files'
  // attributes in the trailer, which buffers do not have.
  vemrik::WriterOptions options;
  options.level = GetParam();
  options.blockSize = 4096;
  options.threads = 3;
  const std::string library = vemrik::compressBuffers(inputs, options);
  const size_t trailer = trailerBytes(inputs.size());
  EXPECT_TRUE(library.substr(0, library.size() - trailer) == one.substr(0, one.size() - trailer));
  const std::vector<vemrik::Buffer> back = vemrik::extractBuffers(library);
  ASSERT_EQ(back.size(), inputs.size());
  for (size_t i = 0; i < back.size(); ++i) EXPECT_TRUE(back[i].bytes == inputs[i].bytes) << back[i].name;

  // Extraction with another count than compression's.
  const int extractWith[][2] = {{1, 3}, {8, 2}};
  for (const auto& e : extractWith) {
    const std::string out = "x" + std::to_string(e[0]);
    const std::string archive = "a" + std::to_string(e[0]) + ".vemrik";
    const RunResult r = runVemrik({"-T", std::to_string(e[1]), "-d", archive, out}, t.path());
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(runShell("diff -r in " + out + "/in", t.path()).status, 0) << out;
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, BlockThreads, testing::Values(1, 5));

// Blocks of 7000 bytes: a.txt is the first, b.bin fills the second and
// starts the third, c.noise ends it. Damage to the second block costs b.bin
// alone: the others extract and check, b.bin is not left, and the run fails.
TEST(BlockArchive, ADamagedBlockCostsOnlyItsFiles) {
  TempDir t;
  writeInputs(t);
  ASSERT_EQ(runVemrik({"-1", "--keep-order", "-B7000", "arc", "in"}, t.path()).status, 0);
  std::string archive = readFile(t / "arc.vemrik");
  // The second block's coded bytes start after the header and the first
  // block, whose coded length the table gives: its entries of 16 bytes
  // follow its 17 bytes of magic, version, block size and count.
  const size_t header = archive.find('\x1a') + 1;
  const size_t tableEnd = archive.size() - trailerBytes(inputs.size());
  const size_t tableBytes = 17 + 3 * 16 + 8;
  const unsigned char* first = reinterpret_cast<const unsigned char*>(&archive[tableEnd - tableBytes + 17]);
  size_t coded = 0;
  for (int k = 7; k >= 0; --k) coded = coded << 8 | first[4 + k];
  archive[header + coded + 40] ^= 0x10;
  writeFile(t / "bad.vemrik", archive);

  // Extracted, tested, and compared with the files it holds (whose bytes
  // after the damaged block are not to be compared as if they came first).
  for (const std::vector<std::string>& run :
       {std::vector<std::string>{"-d", "bad.vemrik", "out"}, {"-t", "bad.vemrik"}, {"-d", "bad.vemrik", "."}}) {
    const RunResult r = runVemrik(run, t.path());
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(contains(r.out, "in/b.bin: archive damaged in block 2")) << r.out;
    EXPECT_FALSE(contains(r.out, "differ")) << r.out;
  }
  for (const char* name : {"a.txt", "c.noise", "empty"})
    EXPECT_TRUE(readFile(t / ("out/in/" + std::string(name))) == readFile(t / ("in/" + std::string(name)))) << name;
  EXPECT_FALSE(fileExists(t / "out/in/b.bin"));
  EXPECT_TRUE(runShell("find out -name '*.part'", t.path()).out.empty());

  // Cut anywhere in the blocks, the table or the trailer, it is cut.
  for (size_t keep : {header + 10, tableEnd - 5, archive.size() - 1}) {
    try {
      vemrik::extractBuffers(readFile(t / "arc.vemrik").substr(0, keep));
      ADD_FAILURE() << "no error at " << keep;
    } catch (const vemrik::Error& e) {
      EXPECT_EQ(e.kind(), vemrik::ErrorKind::truncated) << keep << ": " << e.what();
    }
  }
}

// A reader of single streams checks the first 8 bytes, "vemrik -", which a
// block archive's first line does not have. And with its first line turned
// into the other kind's, either archive is refused as damaged before
// anything is decoded.
TEST(BlockArchive, EachKindIsRefusedAsTheOther) {
  vemrik::WriterOptions blocks;
  blocks.blockSize = 4096;
  const std::string asBlocks = vemrik::compressBuffers(inputs, blocks);
  const std::string asStream = vemrik::compressBuffers(inputs);
  EXPECT_EQ(asStream.compare(0, 8, "vemrik -"), 0);
  EXPECT_NE(asBlocks.compare(0, 8, "vemrik -"), 0);
  EXPECT_EQ(asBlocks.substr(9, 7), asStream.substr(9, 7)) << "the level and the marker stay";
  for (const auto& [archive, magic] : {std::make_pair(asBlocks, '-'), std::make_pair(asStream, '+')}) {
    std::string other = archive;
    other[7] = magic;
    try {
      vemrik::extractBuffers(other);
      ADD_FAILURE() << "decoded as the other kind";
    } catch (const vemrik::Error& e) {
      EXPECT_EQ(e.kind(), vemrik::ErrorKind::damaged);
      EXPECT_TRUE(contains(e.what(), "header damaged")) << e.what();
    }
  }
}

// The CRC of a file whose pieces lie in different blocks comes from the
// pieces' CRCs.
TEST(BlockArchive, PieceChecksumsCombine) {
  const std::string bytes = sampleText(5000) + randomBytes(3000, 7);
  const auto crcOf = [](const std::string& s) {
    vemrik::Crc32 c;
    c.add(s.data(), s.size());
    return c.value();
  };
  for (size_t cut : {size_t(0), size_t(1), size_t(4999), size_t(5000), bytes.size()}) {
    const std::string a = bytes.substr(0, cut), b = bytes.substr(cut);
    EXPECT_EQ(vemrik::crc32Combine(crcOf(a), crcOf(b), b.size()), crcOf(bytes)) << cut;
  }
}

// More blocks in flight than turns: a block that passes its turn keeps it
// while nobody waits, or only blocks as far as itself or further; the turn
// goes to the waiter furthest behind, and the passer waits in line.
TEST(BlockArchive, TurnsGoToTheBlockFurthestBehind) {
  vemrik::Turns turns(1);
  turns.take();
  turns.pass(100);  // nobody waits: returns at once
  std::mutex m;
  std::string order;
  auto note = [&](char c) {
    std::lock_guard<std::mutex> hold(m);
    order += c;
  };
  auto block = [&](char c, int64_t done) {
    return std::thread([&turns, note, c, done] {
      turns.take(done);
      note(c);
      turns.give();
    });
  };
  std::thread ahead = block('c', 200);
  while (turns.waiters() < 1) std::this_thread::yield();
  turns.pass(100);  // the waiter is further on: the turn stays
  std::thread behind = block('b', 50);
  while (turns.waiters() < 2) std::this_thread::yield();
  note('a');
  turns.pass(100);
  note('A');
  turns.give();
  ahead.join();
  behind.join();
  EXPECT_EQ(order, "abAc");
}

// Never more blocks coding than turns, however they pass them.
TEST(BlockArchive, TurnsBoundTheBlocksCoding) {
  vemrik::Turns turns(3);
  std::atomic<int> coding{0}, most{0};
  std::vector<std::thread> blocks;
  for (int b = 0; b < 8; ++b)
    blocks.emplace_back([&, b] {
      turns.take();
      for (int i = 0; i < 200; ++i) {
        const int now = ++coding;
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        --coding;
        turns.pass(i * b % 7);
      }
      turns.give();
    });
  for (std::thread& t : blocks) t.join();
  EXPECT_LE(most.load(), 3);
  EXPECT_EQ(coding.load(), 0);
}

}  // namespace

namespace {

// Three copies of a text and another file among them.
const std::vector<vemrik::Buffer> withCopies = {{"in/a.txt", sampleText(9000)},
                                                {"in/b.bin", syntheticCode(6000)},
                                                {"in/c.txt", sampleText(9000)},
                                                {"in/d.dat", sampleText(9000)}};

// A file identical to an earlier one is stored as a reference to it: -l
// says so, every copy extracts and checks, and damage to the first copy's
// block fails its copies too, naming it, while the others extract. The
// order puts the copies right after a.txt, b.bin last.
TEST(BlockArchive, IdenticalFilesAreStoredOnce) {
  TempDir t;
  for (const vemrik::Buffer& f : withCopies) writeFile(t / f.name, f.bytes);
  RunResult r = runVemrik({"-1", "-v", "-B4K", "arc", "in"}, t.path());
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, "2 file(s) of 18000 bytes stored as copies of identical earlier ones")) << r.out;
  r = runVemrik({"-l", "arc.vemrik"}, t.path());
  EXPECT_TRUE(contains(r.out, "in/c.txt (copy of in/a.txt)\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "in/d.dat (copy of in/a.txt)\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "in 4 block(s) of 4 KiB")) << r.out;
  r = runVemrik({"-T", "3", "-d", "arc.vemrik", "out"}, t.path());
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(runShell("diff -r in out/in", t.path()).status, 0);

  // The first block holds a.txt's start alone.
  std::string archive = readFile(t / "arc.vemrik");
  archive[archive.find('\x1a') + 40] ^= 0x10;
  writeFile(t / "bad.vemrik", archive);
  r = runVemrik({"-d", "bad.vemrik", "bad"}, t.path());
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(contains(r.out, "in/a.txt: archive damaged in block 1")) << r.out;
  EXPECT_TRUE(contains(r.out, "in/d.dat: archive damaged in block 1")) << r.out;
  EXPECT_TRUE(contains(r.out, "(this file is a copy of in/a.txt)")) << r.out;
  EXPECT_TRUE(readFile(t / "bad/in/b.bin") == withCopies[1].bytes);
  for (const char* name : {"a.txt", "c.txt", "d.dat"}) EXPECT_FALSE(fileExists(t / ("bad/in/" + std::string(name))));
}

// A file whose bytes differ from what they were when it was listed is coded
// as it is read, not taken for the copy it seemed to be; whichever of the two
// changed, and wherever. Bytes that are still the same make a copy.
TEST(BlockArchive, ACopyIsConfirmedByTheBytesCompressed) {
  const std::string first = sampleText(5000);
  std::string lastByte = first;
  lastByte.back() ^= 1;
  const struct {
    std::string original, copy;  // as compressed; both were first when listed
    int copies;
  } cases[] = {
      {first, randomBytes(5000, 9), 0},
      {first, lastByte, 0},
      {lastByte, first, 0},
      {first, first, 1},
  };
  for (const auto& c : cases) {
    vemrik::MemoryAccount mem;
    vemrik::Events quiet;
    vemrik::WriterOptions options;
    options.level = 1;
    options.blockSize = 4096;
    vemrik::ArchiveWriter writer(mem, quiet, options);
    vemrik::BufferSource listed(first), original(c.original), copy(c.copy);
    writer.add("first", 5000, nullptr, &listed);
    writer.add("second", 5000, nullptr, &listed);
    std::string archive;
    vemrik::StringSink out(archive);
    writer.start(out);
    writer.compressNext(original);
    writer.compressNext(copy);
    writer.finish();
    EXPECT_EQ(writer.copies(), c.copies) << &c - cases;
    const std::vector<vemrik::Buffer> back = vemrik::extractBuffers(archive);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_TRUE(back[0].bytes == c.original) << &c - cases;
    EXPECT_TRUE(back[1].bytes == c.copy) << &c - cases;
  }
}

}  // namespace

namespace {

// A block table whose checksum holds but whose copies cannot be: of the file
// itself, of a later one, of a file beyond the last, of a file of another
// size, out of order. Each is refused before anything is decoded.
TEST(BlockArchive, ImpossibleCopiesAreRefused) {
  vemrik::WriterOptions options;
  options.level = 1;
  options.blockSize = 4096;
  options.order = vemrik::FileOrder::forRatio;
  // a.txt, c.txt, d.dat, b.bin in 4 blocks; c.txt and d.dat copy a.txt.
  const std::string archive = vemrik::compressBuffers(withCopies, options);
  const size_t tableEnd = archive.size() - trailerBytes(withCopies.size());
  const size_t table = tableEnd - (17 + 4 * 16 + 4 + 2 * 8 + 8);
  const size_t copies = table + 17 + 4 * 16 + 4;
  ASSERT_EQ(archive[table + 4], 2) << "a table that lists copies";
  const struct {
    int entry, field;
    unsigned char value;
  } cases[] = {{0, 1, 1}, {0, 1, 2}, {1, 0, 9}, {1, 1, 3}, {0, 0, 2}};
  for (const auto& c : cases) {
    std::string bad = archive;
    bad[copies + 8 * size_t(c.entry) + 4 * size_t(c.field)] = char(c.value);
    vemrik::Crc32 crc;
    crc.add(&bad[table], tableEnd - 4 - table);
    for (int k = 0; k < 4; ++k) bad[tableEnd - 4 + size_t(k)] = char(crc.value() >> (8 * k));
    try {
      vemrik::extractBuffers(bad);
      ADD_FAILURE() << "decoded with copy " << c.entry << " field " << c.field << " = " << int(c.value);
    } catch (const vemrik::Error& e) {
      EXPECT_EQ(e.kind(), vemrik::ErrorKind::damaged);
      EXPECT_TRUE(contains(e.what(), "block table does not check")) << e.what();
    }
  }
  EXPECT_EQ(vemrik::extractBuffers(archive).size(), withCopies.size());
}

}  // namespace

// A block's notes are told with the file they are about, not with the first
// file the block holds: here the image follows a small file and its copy in
// one block.
TEST(BlockArchive, NotesComeWithTheirFile) {
  TempDir t;
  writeFile(t / "in/a.bin", randomBytes(1024, 5));
  writeFile(t / "in/b.bin", randomBytes(1024, 5));
  writeFile(t / "in/c.jpg", readFile(std::string(VEMRIK_TEST_DATA) + "/jpeg-photo.jpg"));
  ASSERT_EQ(runVemrik({"-1", "-B16K", "--keep-order", "arc", "in/a.bin", "in/b.bin", "in/c.jpg"}, t.path()).status, 0);
  const RunResult r = runVemrik({"-d", "arc.vemrik", "out"}, t.path());
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, "Extracting out/a.bin 1024 -> done\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "Extracting out/c.jpg ")) << r.out;
  EXPECT_TRUE(contains(r.out.substr(r.out.find("out/c.jpg")), "JPEG ")) << r.out;
}
