// SPDX-License-Identifier: GPL-3.0-or-later
// Block archives: the table, the pieces, the pool of block threads, and the
// two directions, each block coded by the per-file coder with models,
// history and memory account of its own.
#include "archive/blocks.h"

#include <cstring>

#include "archive/crc32.h"
#include "archive/engine.h"
#include "archive/filecoder.h"
#include "transform/frames.h"

namespace vemrik {
namespace {

const unsigned char tableMagic[4] = {'V', 'M', 'B', 'T'};
constexpr unsigned char tableVersion = 1;
constexpr size_t tableFixedBytes = 4 + 1 + 8 + 4 + 4 + 4;
constexpr size_t tableBlockBytes = 4 + 8 + 4;

void put(std::vector<unsigned char>& b, uint64_t x, int bytes) {
  for (int k = 0; k < bytes; ++k) b.push_back((unsigned char)(x >> (8 * k)));
}
uint64_t get(const unsigned char* p, int bytes) {
  uint64_t x = 0;
  for (int k = bytes - 1; k >= 0; --k) x = x << 8 | p[k];
  return x;
}

[[noreturn]] void badTable() { throw Error(ErrorKind::damaged, "archive damaged: its block table does not check"); }

// What a block's failure tells the files in it, without the archive's
// name that the caller puts first.
std::string damageText(int k, const std::exception_ptr& failure) {
  std::string why;
  try {
    std::rethrow_exception(failure);
  } catch (const Error& e) {
    if (e.kind() != ErrorKind::damaged && e.kind() != ErrorKind::truncated) throw;
    why = e.what();
  }
  const size_t said = why.find("archive damaged: ");
  if (said != std::string::npos) why = why.substr(said + 17);
  return "archive damaged in block " + std::to_string(k + 1) + ": " + why;
}

}  // namespace

void writeBlockTable(ByteWriter& out, const BlockTable& table) {
  std::vector<unsigned char> b(tableMagic, tableMagic + 4);
  b.push_back(tableVersion);
  put(b, uint64_t(table.blockSize), 8);
  put(b, table.blocks.size(), 4);
  for (const BlockEntry& e : table.blocks) {
    put(b, uint64_t(e.input), 4);
    put(b, uint64_t(e.coded), 8);
    put(b, e.crc, 4);
  }
  put(b, b.size() + 8, 4);
  Crc32 crc;
  crc.add(b.data(), b.size());
  put(b, crc.value(), 4);
  out.write(b.data(), b.size());
}

BlockTable readBlockTable(Source& in, int64_t begin, int64_t end, int64_t total) {
  unsigned char last[8];
  if (end - begin < int64_t(tableFixedBytes) || in.readAt(end - 8, last, 8) != 8) badTable();
  const int64_t length = int64_t(get(last, 4));
  if (length < int64_t(tableFixedBytes) || length > end - begin ||
      (size_t(length) - tableFixedBytes) % tableBlockBytes != 0)
    badTable();
  std::vector<unsigned char> b(static_cast<size_t>(length));
  if (in.readAt(end - length, b.data(), b.size()) != b.size()) badTable();
  Crc32 crc;
  crc.add(b.data(), b.size() - 4);
  if (std::memcmp(b.data(), tableMagic, 4) != 0 || crc.value() != get(&b[b.size() - 4], 4)) badTable();
  if (b[4] != tableVersion) throw Error(ErrorKind::newer, "made by a newer version of vemrik");
  BlockTable t;
  t.blockSize = int64_t(get(&b[5], 8));
  const size_t n = size_t(get(&b[13], 4));
  if (n != (b.size() - tableFixedBytes) / tableBlockBytes || t.blockSize <= 0 || t.blockSize > maxBlockSize) badTable();
  int64_t input = 0, coded = 0;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char* p = &b[17 + tableBlockBytes * i];
    BlockEntry e;
    e.input = int64_t(get(p, 4));
    e.coded = int64_t(get(p + 4, 8));
    e.crc = uint32_t(get(p + 12, 4));
    if (e.input <= 0 || e.input > t.blockSize || e.coded < 0 || e.coded > end - begin) badTable();
    input += e.input;
    coded += e.coded;
    t.blocks.push_back(e);
  }
  if (input != total || coded != end - length - begin) badTable();
  return t;
}

std::vector<std::vector<Piece>> cutIntoPieces(const std::vector<int64_t>& sizes, const std::vector<int64_t>& lengths) {
  std::vector<std::vector<Piece>> pieces(lengths.size());
  size_t k = 0;
  int64_t at = 0;  // in block k
  for (size_t f = 0; f < sizes.size(); ++f) {
    for (int64_t left = sizes[f]; left > 0;) {
      if (at == lengths[k]) {
        ++k;
        at = 0;
      }
      const int64_t n = left < lengths[k] - at ? left : lengths[k] - at;
      pieces[k].push_back({int(f), at, n});
      at += n;
      left -= n;
    }
  }
  return pieces;
}

BlockPool::BlockPool(int count, std::function<void(int)> run) : job(std::move(run)) {
  for (int i = 0; i < count; ++i) threads.emplace_back([this] { work(); });
}

BlockPool::~BlockPool() { join(); }

void BlockPool::join() {
  {
    std::lock_guard<std::mutex> hold(m);
    stopping = true;
  }
  wake.notify_all();
  for (std::thread& t : threads)
    if (t.joinable()) t.join();
}

void BlockPool::submit(int block) {
  {
    std::lock_guard<std::mutex> hold(m);
    queue.push_back(block);
  }
  wake.notify_one();
}

void BlockPool::work() {
  for (;;) {
    int k;
    {
      std::unique_lock<std::mutex> hold(m);
      wake.wait(hold, [this] { return stopping || taken < queue.size(); });
      if (stopping) return;
      k = queue[taken++];
    }
    job(k);
  }
}

void BlockRun::planThreads(int wanted, int64_t memory, int64_t blockSize) {
  threads = wanted < 1 ? 1 : wanted < count() ? wanted : count();
  if (memory > 0) {
    const int64_t fit = memory / blockMemory(level, blockSize);
    if (threads > fit) threads = fit > 1 ? int(fit) : 1;
  }
}

void BlockRun::finishBlock(Block& b) {
  // What the block's thread read is no longer needed.
  std::string().swap(b.in);
  pool->report([&] {
    b.finished = true;
    finishedBytes += b.length;
  });
}

void BlockRun::tellProgress() {
  int64_t done = 0;
  pool->locked([&] {
    done = finishedBytes;
    for (const std::unique_ptr<Block>& b : blocks)
      if (!b->finished) {
        const int64_t d = b->done.load(std::memory_order_relaxed);
        done += d < b->length ? d : b->length;
      }
  });
  if (done != told) events.progress(done);
  told = done;
}

void BlockRun::awaitBlock(size_t k) {
  Block& b = *blocks[k];
  while (!pool->await([&] { return b.finished; })) tellProgress();
  tellProgress();
}

BlockWriter::BlockWriter(MemoryAccount& account, Events& ev, int lvl, const MixerKernel& k, int wanted, int64_t memory,
                         int64_t blockSize, const std::vector<int64_t>& sizes, ByteWriter& archive)
    : BlockRun(account, ev, lvl, k), out(archive), fileCrcs(sizes.size(), 0) {
  table.blockSize = blockSize;
  int64_t total = 0;
  for (int64_t s : sizes) total += s;
  // Blocks of the size asked for and a shorter last one. Blocks of one
  // length cut the corpus elsewhere, and at level 5 in blocks of up to
  // 4 MiB cost 2.2% against 0.5% here: a cut through an image or a JPEG
  // leaves the piece after it without the header its model needs.
  std::vector<int64_t> lengths;
  for (int64_t at = 0; at < total; at += blockSize) lengths.push_back(total - at < blockSize ? total - at : blockSize);
  const std::vector<std::vector<Piece>> pieces = cutIntoPieces(sizes, lengths);
  for (size_t i = 0; i < lengths.size(); ++i) {
    blocks.emplace_back(new Block);
    blocks.back()->length = lengths[i];
    blocks.back()->pieces = pieces[i];
  }
  planThreads(wanted, memory, blockSize);
  if (threads > 0) pool.reset(new BlockPool(threads, [this](int b) { code(b); }));
  // Twice the blocks in flight: a block that finishes before the one ahead
  // of it leaves its thread a block to go on with.
  window = 2 * size_t(threads);
}

void BlockWriter::code(int k) {
  runBlock(k, [this](Block& b, MemoryAccount& account, BlockEvents& ev) {
    StringSink sink(b.out);
    ByteWriter coded(sink);
    {
      Compressor en(account, ev, level, 1, kernel, coded);
      for (const Piece& p : b.pieces) {
        ev.base = p.at;
        BufferSource data(b.in.data() + p.at, size_t(p.length));
        b.pieceCrcs.push_back(compressFile(en, account, ev, level, data, long(p.length), Attributes()).crc);
      }
      en.flush();
    }
    coded.flush();
  });
}

// Writes the finished blocks that are next in order; with all, waits for
// every block.
void BlockWriter::writeFinished(bool all) {
  while (written < blocks.size()) {
    Block& b = *blocks[written];
    if (all || written + window <= filling) {
      awaitBlock(written);
    } else {
      bool finished = false;
      pool->locked([&] { finished = b.finished; });
      if (!finished) return;
    }
    if (b.failure) std::rethrow_exception(b.failure);
    for (const std::string& note : b.notes) events.note(note.c_str());
    out.write(b.out.data(), b.out.size());
    BlockEntry e;
    e.input = b.length;
    e.coded = int64_t(b.out.size());
    for (size_t i = 0; i < b.pieces.size(); ++i) {
      const Piece& p = b.pieces[i];
      e.crc = crc32Combine(e.crc, b.pieceCrcs[i], uint64_t(p.length));
      fileCrcs[size_t(p.file)] = crc32Combine(fileCrcs[size_t(p.file)], b.pieceCrcs[i], uint64_t(p.length));
    }
    table.blocks.push_back(e);
    blocks[written++].reset(new Block);
  }
}

void BlockWriter::add(Source& data, int64_t size) {
  int64_t offset = 0;
  while (offset < size) {
    writeFinished(false);
    Block& b = *blocks[filling];
    if (b.in.empty()) b.in.reserve(size_t(b.length));
    const int64_t room = b.length - int64_t(b.in.size());
    const int64_t want = size - offset < room ? size - offset : room;
    const size_t n = size_t(want < (1 << 20) ? want : (1 << 20));
    const size_t had = b.in.size();
    b.in.resize(had + n);
    const size_t got = data.readAt(offset, &b.in[had], n);
    if (got < n) throw Error(ErrorKind::io, "the file became shorter while it was being compressed");
    offset += int64_t(n);
    if (int64_t(b.in.size()) == b.length) pool->submit(int(filling++));
  }
  writeFinished(false);
}

std::vector<uint32_t> BlockWriter::finish() {
  writeFinished(true);
  writeBlockTable(out, table);
  return fileCrcs;
}

BlockReader::BlockReader(MemoryAccount& account, Events& ev, int lvl, const MixerKernel& k, int wanted, int64_t memory,
                         Source& in, int64_t headerEnd, int64_t tableEnd, const std::vector<int64_t>& sizes,
                         const std::string& n)
    : BlockRun(account, ev, lvl, k), archive(in), name(n), filePieces(sizes.size()) {
  int64_t total = 0;
  for (int64_t s : sizes) total += s;
  table = readBlockTable(archive, headerEnd, tableEnd, total);
  std::vector<int64_t> lengths;
  int64_t at = headerEnd;
  for (const BlockEntry& e : table.blocks) {
    lengths.push_back(e.input);
    codedAt.push_back(at);
    at += e.coded;
  }
  const std::vector<std::vector<Piece>> pieces = cutIntoPieces(sizes, lengths);
  for (size_t i = 0; i < lengths.size(); ++i) {
    blocks.emplace_back(new Block);
    blocks.back()->length = lengths[i];
    blocks.back()->pieces = pieces[i];
    piecesLeft.push_back(int(pieces[i].size()));
    for (size_t j = 0; j < pieces[i].size(); ++j) filePieces[size_t(pieces[i][j].file)].emplace_back(int(i), int(j));
  }
  planThreads(wanted, memory, table.blockSize);
  window = 2 * size_t(threads);
}

// The coded bytes are read here, on the owner's thread, since a source need
// not take reads from two threads at once.
void BlockReader::submitAhead() {
  if (!pool) pool.reset(new BlockPool(threads, [this](int b) { decode(b); }));
  while (submitted < blocks.size() && submitted < released + window) {
    Block& b = *blocks[submitted];
    b.in.resize(size_t(table.blocks[submitted].coded));
    if (archive.readAt(codedAt[submitted], &b.in[0], b.in.size()) != b.in.size())
      throw Error(ErrorKind::truncated, name + ": archive is truncated");
    pool->submit(int(submitted++));
  }
}

void BlockReader::decode(int k) {
  runBlock(k, [this, k](Block& b, MemoryAccount& account, BlockEvents& ev) {
    BufferSource coded(b.in);
    ByteReader in(coded, 0);
    b.out.reserve(size_t(b.length));
    StringSink sink(b.out);
    Decompressor en(account, ev, level, kernel, in, long(b.in.size()));
    SegmentReader reader(true);
    uint32_t crc = 0;
    for (const Piece& p : b.pieces) {
      ev.base = p.at;
      b.pieceCrcs.push_back(extractData(en, reader, ev, long(p.length), sink));
      crc = crc32Combine(crc, b.pieceCrcs.back(), uint64_t(p.length));
    }
    en.checkEnd(true, name);
    if (crc != table.blocks[size_t(k)].crc)
      throw Error(ErrorKind::damaged, "archive damaged: its checksum does not match");
  });
}

uint32_t BlockReader::read(int file, const std::function<void(const char*, size_t)>& take) {
  uint32_t crc = 0;
  std::string damage;
  if (!filePieces[size_t(file)].empty()) submitAhead();
  for (const auto& [k, j] : filePieces[size_t(file)]) {
    Block& b = *blocks[size_t(k)];
    awaitBlock(size_t(k));
    if (b.failure) {
      if (damage.empty()) damage = damageText(k, b.failure);
    } else {
      const Piece& p = b.pieces[size_t(j)];
      if (j == 0)
        for (const std::string& note : b.notes) events.note(note.c_str());
      take(b.out.data() + p.at, size_t(p.length));
      crc = crc32Combine(crc, b.pieceCrcs[size_t(j)], uint64_t(p.length));
    }
    if (--piecesLeft[size_t(k)] == 0) {
      // Taken whole: its bytes go, and another block may start.
      blocks[size_t(k)].reset(new Block);
      blocks[size_t(k)]->finished = true;
      while (released < blocks.size() && piecesLeft[released] == 0) ++released;
      submitAhead();
    }
  }
  if (!damage.empty()) throw Error(ErrorKind::damaged, damage);
  return crc;
}

}  // namespace vemrik
