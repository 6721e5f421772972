// SPDX-License-Identifier: GPL-3.0-or-later
// Block archives whose files carry deflate streams: every file comes back
// exactly whatever the threads and block size, the table takes its new
// version only where a file is recompressed, a damaged block costs only its
// files, table entries that cannot be are refused, and the program marks
// and counts what it recompressed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive/crc32.h"
#include "core/varint.h"
#include "deflate_containers.h"
#include "e2e.h"
#include "vemrik/vemrik.h"

namespace {

using namespace deflate_fixtures;

std::string str(const Vec& v) { return std::string(v.begin(), v.end()); }
Vec vec(const std::string& s) { return Vec(s.begin(), s.end()); }

// The trailer is 20 fixed bytes plus 20 for each file, so the table's end can be found by counting
// back from the end of the archive: 10 files give 220 bytes.
size_t trailerBytes(size_t n) { return 20 + 20 * n; }

// Where a block archive's table starts, and its sections.
struct TableAt {
  // All but blocks are byte offsets into the archive; blocks is a count. A recompressed of 0 means
  // that the table's version is below 2, while for version 2 it is merely the offset just past the
  // copies.
  size_t start, end, blocks, copies, recompressed;
};

// Works from the back: the trailer gives the table's end, the table's own length gives its start,
// and the counts inside give the sections. The number of files must be the archive's own, or every
// offset is wrong.
TableAt tableOf(const std::string& a, size_t files) {
  TableAt t;
  t.end = a.size() - trailerBytes(files);
  // Reads n bytes at an offset as a little-endian number, top byte first: the bytes 04 02 give
  // 0x0204.
  const auto le = [&](size_t at, int n) {
    uint64_t x = 0;
    for (int k = n - 1; k >= 0; --k) x = x << 8 | uint8_t(a[at + size_t(k)]);
    return x;
  };
  // The table ends in a 4-byte length and a 4-byte checksum. The length covers the whole table,
  // these 8 bytes included, so taking it from the end gives the start.
  t.start = t.end - size_t(le(t.end - 8, 4));
  t.blocks = size_t(le(t.start + 13, 4));
  // The block entries start 17 bytes in and take 16 bytes each. With 3 blocks the copies start at
  // start + 65; with 2 copies of 8 bytes after their 4-byte count, the next section starts at
  // start + 85.
  t.copies = t.start + 17 + 16 * t.blocks;
  t.recompressed = a[t.start + 4] >= 2 ? t.copies + 4 + 8 * size_t(le(t.copies, 4)) : 0;
  return t;
}

// Seals the table again after a change.
void reseal(std::string& a, const TableAt& t) {
  // The checksum covers everything before itself, the length field too, and is stored low byte
  // first. It has to be the last change made to a table, or a test would meet a wrong checksum
  // instead of the entry it altered.
  vemrik::Crc32 crc;
  crc.add(&a[t.start], t.end - 4 - t.start);
  for (int k = 0; k < 4; ++k) a[t.end - 4 + size_t(k)] = char(crc.value() >> (8 * k));
}

// The order matters: streamsOf runs parallel to it, and other tests pick a.txt.gz and image.png by
// index. again.gz repeats a.txt.gz byte for byte, so it is kept as a copy and counts no streams of
// its own.
std::vector<vemrik::Buffer> deflateFiles() {
  const Vec t1 = vec(sampleText(20000)), t2 = text(9000, 2), code = vec(syntheticCode(12000));
  const Vec gz = gzipOf(t1, 9, 8);
  Vec cut = gzipOf(t2, 6, 0);
  cut.resize(cut.size() - 30);
  return {
      {"a.txt.gz", str(gz)},
      {"plain.txt", sampleText(7000)},
      {"members.gz", str(cat({gzipOf(t2, 1, 0), random(300, 3), gzipOf(code, 6, 16)}))},
      {"empty", ""},
      {"doc.zip", str(cat({zipEntry("a.txt", t1, true, false), zipEntry("b", t2, false, false),
                           zipEntry("c.bin", code, true, true)}))},
      {"image.png", str(pngOf(500))},
      {"manual.pdf", str(pdfOf(t2, " /Filter /FlateDecode"))},
      {"again.gz", str(gz)},
      {"cut.gz", str(cut)},
      {"noise", randomBytes(3000, 5)},
  };
}

// Streams recompressed per file of deflateFiles(): cut.gz's member is cut
// short and left as it is.
const std::vector<int> streamsOf = {1, 0, 2, 0, 2, 1, 1, 0, 0, 0};

// Takes the counts from the opened archive without extracting anything, one for each entry in
// archive order.
std::vector<int> streamsIn(const std::string& archive) {
  vemrik::MemoryAccount mem;
  vemrik::Events quiet;
  vemrik::BufferSource in(archive);
  vemrik::ArchiveReader reader(mem, in, quiet);
  std::vector<int> streams;
  for (size_t i = 0; i < reader.entries().size(); ++i) streams.push_back(reader.deflateStreams(int(i)));
  return streams;
}

TEST(Recompress, EveryFileComesBackExactly) {
  const std::vector<vemrik::Buffer> files = deflateFiles();
  std::string first;
  // Blocks of 4 KiB cut every recompressed file's stored bytes apart.
  for (int64_t blockSize : {int64_t(4096), int64_t(1) << 20}) {
    for (int threads : {1, 3}) {
      SCOPED_TRACE("block size " + std::to_string(blockSize) + ", threads " + std::to_string(threads));
      vemrik::WriterOptions options;
      options.level = 1;
      options.blockSize = blockSize;
      options.threads = threads;
      const std::string archive = vemrik::compressBuffers(files, options);
      // The one-thread run comes first for each block size, so it sets the archive that the
      // three-thread run must match.
      if (threads == 1) first = archive;
      EXPECT_TRUE(archive == first) << "the same archive for every thread count";
      const TableAt t = tableOf(archive, files.size());
      // The version byte is 3 although the table has copies too: recompression decides it over the
      // copies.
      EXPECT_EQ(archive[t.start + 4], 3);
      EXPECT_EQ(streamsIn(archive), streamsOf);
      vemrik::ReaderOptions reading;
      reading.threads = threads;
      const std::vector<vemrik::Buffer> back = vemrik::extractBuffers(archive, reading);
      ASSERT_EQ(back.size(), files.size());
      // Compared inside EXPECT_TRUE so that a failure prints the file's name and not its bytes.
      for (size_t i = 0; i < files.size(); ++i) EXPECT_TRUE(back[i].bytes == files[i].bytes) << files[i].name;
    }
  }
}

// A zip file planned as 3 blocks fills about 10 once inflated: the writer
// takes a thread more for each block beyond the plan, and the archive is
// still the one thread's.
TEST(Recompress, EveryFileAlsoBeyondThePlan) {
  const std::vector<vemrik::Buffer> files = {{"z.zip", str(zipEntry("a.txt", vec(sampleText(40000)), true, false))}};
  vemrik::WriterOptions options;
  options.level = 1;
  options.blockSize = 4096;
  const std::string one = vemrik::compressBuffers(files, options);
  options.threads = 6;
  vemrik::MemoryAccount mem;
  vemrik::Events quiet;
  vemrik::ArchiveWriter writer(mem, quiet, options);
  vemrik::BufferSource listed(files[0].bytes);
  ASSERT_EQ(writer.add("z.zip", int64_t(files[0].bytes.size()), nullptr, &listed), vemrik::Refusal::none);
  std::string six;
  vemrik::StringSink sink(six);
  writer.start(sink);
  // Checked before any data is compressed: if all 6 threads were already running, reaching 6 at
  // the end would show no growth.
  ASSERT_LT(writer.blockThreads(), 6);
  vemrik::BufferSource data(files[0].bytes);
  writer.compressNext(data);
  writer.finish();
  EXPECT_EQ(writer.blockThreads(), 6);
  // 40000 inflated bytes in blocks of 4096 make 9 full blocks and part of a tenth, far more than
  // the deflated file would fill.
  EXPECT_GE(writer.blocks(), 9);
  EXPECT_TRUE(six == one);
  EXPECT_TRUE(vemrik::extractBuffers(six)[0].bytes == files[0].bytes);
}

// Turned off, or with nothing to recompress, the table is of the versions
// before; a file past the size asked for is left as it is.
TEST(Recompress, OnlyArchivesThatUseItTakeTheNewTable) {
  const std::vector<vemrik::Buffer> files = deflateFiles();
  vemrik::WriterOptions options;
  options.level = 1;
  options.blockSize = 8192;
  options.recompressUpTo = 0;
  const std::string off = vemrik::compressBuffers(files, options);
  // again.gz still makes a copy, which alone calls for version 2.
  EXPECT_EQ(off[tableOf(off, files.size()).start + 4], 2) << "copies, nothing recompressed";
  EXPECT_EQ(streamsIn(off), std::vector<int>(files.size(), 0));
  EXPECT_EQ(vemrik::extractBuffers(off).size(), files.size());

  // One byte under the size of a.txt.gz, so that file just misses the limit, while the smaller
  // image.png is still recompressed. The limit applies to each file by itself.
  options.recompressUpTo = int64_t(files[0].bytes.size()) - 1;
  std::vector<int> small = streamsIn(vemrik::compressBuffers(files, options));
  EXPECT_EQ(small[0], 0);
  EXPECT_EQ(small[5], 1);

  const std::vector<vemrik::Buffer> plain = {{"a", sampleText(9000)}, {"b", randomBytes(2000, 1)}};
  // The limit now admits both files, but neither holds a deflate stream. The archive must then
  // equal, byte for byte, the one made with recompression off, and with no copies either its table
  // is version 1.
  options.recompressUpTo = int64_t(1) << 20;
  const std::string on = vemrik::compressBuffers(plain, options);
  options.recompressUpTo = 0;
  EXPECT_TRUE(on == vemrik::compressBuffers(plain, options));
  EXPECT_EQ(on[tableOf(on, plain.size()).start + 4], 1);
}

TEST(Recompress, ADamagedBlockCostsOnlyItsFiles) {
  // Inflated, z.gz runs from about byte 6000 to 66000 of the stored data, so the third block of
  // 8192, bytes 16384 to 24575, lies well inside it.
  const Vec inner = text(60000, 7);
  const std::vector<vemrik::Buffer> files = {
      {"a.txt", sampleText(6000)}, {"z.gz", str(gzipOf(inner, 6, 0))}, {"c.txt", sampleText(5000)}};
  vemrik::WriterOptions options;
  options.level = 1;
  options.blockSize = 8192;
  std::string archive = vemrik::compressBuffers(files, options);
  const TableAt t = tableOf(archive, files.size());
  ASSERT_GE(t.blocks, 5u);
  // The third block holds bytes of z.gz only.
  size_t at = archive.find('\x1a') + 1;
  // The coded blocks follow the header's 0x1A byte back to back. Adding the coded sizes of the
  // first two, each 8 little-endian bytes at offset 4 of its entry, leads to the start of the
  // third.
  for (size_t k = 0; k < 2; ++k) {
    uint64_t coded = 0;
    for (int b = 7; b >= 0; --b) coded = coded << 8 | uint8_t(archive[t.start + 17 + 16 * k + 4 + size_t(b)]);
    at += size_t(coded);
  }
  // One flipped bit in the block's coded data; the table is untouched and needs no new seal.
  archive[at + 20] ^= 0x08;
  vemrik::MemoryAccount mem;
  vemrik::Events quiet;
  vemrik::BufferSource in(archive);
  vemrik::ArchiveReader reader(mem, in, quiet);
  ASSERT_EQ(reader.entries().size(), 3u);
  // The same reader goes on after the error, so c.txt also shows that a failed file leaves it able
  // to extract the next one.
  for (size_t i = 0; i < 3; ++i) {
    std::string out;
    vemrik::StringSink sink(out);
    if (i == 1) {
      try {
        reader.extract(sink);
        ADD_FAILURE() << "z.gz extracted from a damaged block";
      } catch (const vemrik::Error& e) {
        EXPECT_EQ(e.kind(), vemrik::ErrorKind::damaged);
        EXPECT_TRUE(contains(e.what(), "block 3")) << e.what();
      }
    } else {
      reader.extract(sink);
      EXPECT_TRUE(out == files[i].bytes) << files[i].name;
    }
  }
}

TEST(Recompress, ImpossibleTableEntriesAreRefused) {
  const std::vector<vemrik::Buffer> files = {
      {"a.gz", str(gzipOf(text(5000, 1), 9, 0))}, {"b.txt", sampleText(3000)}, {"c.gz", str(gzipOf(text(4000, 2), 1, 0))}};
  vemrik::WriterOptions options;
  options.level = 1;
  options.blockSize = 4096;
  const std::string archive = vemrik::compressBuffers(files, options);
  const TableAt t = tableOf(archive, files.size());
  ASSERT_EQ(archive[t.start + 4], 3);
  ASSERT_EQ(uint8_t(archive[t.recompressed]), 2);
  // The entries: a.gz (index 0) and c.gz (1 after it), each stored length
  // a varint, then the streams.
  const size_t entries = t.recompressed + 4;
  // The reader stops short of the table's length and checksum. Its position after each varint
  // tells where the next field lies.
  vemrik::VarintReader v(reinterpret_cast<const unsigned char*>(&archive[entries]), t.end - 8 - entries);
  v.next();
  v.next();
  const size_t firstStreams = entries + v.at();
  v.next();
  // The file field counts the files skipped since the last entry: c.gz is file 2 after file 0, so
  // it holds 1. A 0 there names b.txt, whose bytes differ, and a 5 names file 6 of an archive that
  // has 3.
  const size_t secondFile = entries + v.at();
  const struct {
    const char* what;
    size_t at;
    char value;
  } cases[] = {
      {"no entry", t.recompressed, 0},
      {"more entries than there are", t.recompressed, 3},
      {"a file past the last", secondFile, 5},
      {"another file, of other bytes", secondFile, 0},
      {"no stream", firstStreams, 0},
  };
  for (const auto& c : cases) {
    std::string bad = archive;
    // Overwriting one byte is enough because these values are small, and it moves nothing, so the
    // offsets in t still hold for the changed copy.
    bad[c.at] = c.value;
    reseal(bad, t);
    try {
      vemrik::extractBuffers(bad);
      ADD_FAILURE() << "decoded with " << c.what;
    } catch (const vemrik::Error& e) {
      EXPECT_EQ(e.kind(), vemrik::ErrorKind::damaged) << c.what;
      EXPECT_TRUE(contains(e.what(), "block table does not check")) << c.what << ": " << e.what();
    }
  }
  std::string newer = archive;
  // Version 4 is the one with links and owners; the next is not known.
  newer[t.start + 4] = 5;
  // With a matching checksum the version is the only thing left to refuse, and it must be reported
  // as newer, not as damaged.
  reseal(newer, t);
  try {
    vemrik::extractBuffers(newer);
    ADD_FAILURE() << "a table of version 5 decoded";
  } catch (const vemrik::Error& e) {
    EXPECT_EQ(e.kind(), vemrik::ErrorKind::newer) << e.what();
  }
}

TEST(Recompress, TheProgramMarksAndCountsTheStreams) {
  TempDir t;
  const Vec inner = vec(sampleText(30000));
  const Vec gz = gzipOf(inner, 9, 0);
  writeFile(t / "in/a.gz", str(gz));
  writeFile(t / "in/two.gz", str(cat({gzipOf(inner, 6, 0), gzipOf(text(5000, 3), 1, 0)})));
  writeFile(t / "in/b.txt", sampleText(4000));
  RunResult r = runVemrik({"-1", "-v", "-B", "arc", "in"}, t.path());
  ASSERT_EQ(r.status, 0) << r.out;
  // One stream from a.gz and two from the two members of two.gz.
  const std::string total = "3 deflate streams, ";
  ASSERT_TRUE(contains(r.out, total)) << r.out;
  EXPECT_TRUE(contains(r.out, " bytes inflated\n")) << r.out;
  r = runVemrik({"-l", "arc.vemrik"}, t.path());
  EXPECT_TRUE(contains(r.out, "in/a.gz (1 deflate stream recompressed)\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "in/two.gz (2 deflate streams recompressed)\n")) << r.out;
  EXPECT_TRUE(contains(r.out, " in/b.txt\n")) << r.out;
  r = runVemrik({"-t", "arc.vemrik"}, t.path());
  EXPECT_EQ(r.status, 0) << r.out;

  // With recompression off, neither the run's output nor the listing may mention it, though the
  // input is the same.
  r = runVemrik({"-1", "-v", "-B", "--no-recompress", "off", "in"}, t.path());
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_FALSE(contains(r.out, "deflate")) << r.out;
  EXPECT_FALSE(contains(runVemrik({"-l", "off.vemrik"}, t.path()).out, "recompressed"));
  // A single stream never recompresses.
  EXPECT_FALSE(contains(runVemrik({"-1", "-v", "one", "in"}, t.path()).out, "deflate"));
}

}  // namespace
