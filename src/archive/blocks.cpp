// SPDX-License-Identifier: GPL-3.0-or-later
// Block archives: the table, the pieces, the pool of block threads, and the
// two directions, each block coded by the per-file coder with models,
// history and memory account of its own.
#include "archive/blocks.h"

#include <algorithm>
#include <cstring>

#include "archive/crc32.h"
#include "archive/engine.h"
#include "archive/filecoder.h"
#include "archive/sealed.h"
#include "core/endian.h"
#include "transform/deflate_pack.h"
#include "transform/frames.h"

namespace vemrik {
namespace {

const unsigned char tableMagic[4] = {'V', 'M', 'B', 'T'};
constexpr RecordKind tableKind{tableMagic, 4};
// The versions of tables that list copies, and recompressed files too.
constexpr unsigned char copiesVersion = 2;
constexpr unsigned char recompressedVersion = 3;
// And entries that are no regular files, and owners.
constexpr unsigned char specialsVersion = 4;
// A recompressed file's bytes in the blocks at most, which keeps their sum
// far from overflowing.
constexpr int64_t maxStored = int64_t(1) << 40;
constexpr size_t tableFixedBytes = 4 + 1 + 8 + 4 + 4 + 4;
constexpr size_t tableBlockBytes = 4 + 8 + 4;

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

// The entries of version 4 from at on, which ends up past them: each
// special entry one of a file without bytes, each hard link one to an
// earlier regular file, each file's owner one listed.
void readSpecials(BlockTable& t, const std::vector<unsigned char>& b, size_t& at, size_t bodyEnd,
                  const std::vector<int64_t>& sizes) {
  const auto count = [&] {
    if (bodyEnd - at < 4) badTable();
    const uint64_t m = loadLE(&b[at], 4);
    at += 4;
    if (m > bodyEnd - at) badTable();  // every entry takes a byte at least
    return m;
  };
  const auto varint = [&] {
    VarintReader v(&b[at], bodyEnd - at);
    const uint64_t x = v.next();
    if (!v.ok()) badTable();
    at += v.at();
    return x;
  };
  const auto text = [&] {
    const uint64_t n = varint();
    if (n > bodyEnd - at) badTable();
    const std::string s(reinterpret_cast<const char*>(b.data() + at), size_t(n));
    at += size_t(n);
    // No name or target the system takes holds a NUL.
    if (s.find('\0') != std::string::npos) badTable();
    return s;
  };
  const uint64_t files = sizes.size();
  std::vector<char> regular(files, 1);
  const uint64_t m = count();
  uint64_t next = 0;
  for (uint64_t i = 0; i < m; ++i) {
    const uint64_t gap = varint();
    if (gap >= files - next || sizes[size_t(next + gap)] != 0) badTable();
    Special e{int(next + gap), EntryKind::file, std::string(), -1};
    const uint64_t kind = varint();
    if (kind < 1 || kind > 3) badTable();
    e.kind = EntryKind(kind);
    if (e.kind == EntryKind::symbolicLink) {
      e.target = text();
      if (e.target.empty()) badTable();
    } else if (e.kind == EntryKind::hardLink) {
      const uint64_t back = varint();
      if (back >= uint64_t(e.file) || !regular[size_t(e.file) - 1 - size_t(back)]) badTable();
      e.first = e.file - 1 - int(back);
    }
    regular[size_t(e.file)] = 0;
    next = uint64_t(e.file) + 1;
    t.specials.push_back(std::move(e));
  }
  const uint64_t owners = count();
  for (uint64_t i = 0; i < owners; ++i) {
    Owner o;
    const uint64_t uid = varint(), gid = varint();
    if (uid > UINT32_MAX || gid > UINT32_MAX) badTable();
    o.uid = uint32_t(uid);
    o.gid = uint32_t(gid);
    o.user = text();
    o.group = text();
    t.owners.push_back(std::move(o));
  }
  if (owners > 0) {
    for (uint64_t i = 0; i < files; ++i) {
      const uint64_t o = varint();
      if (o > owners) badTable();
      t.ownerOf.push_back(int(o));
    }
  }
  if (m == 0 && owners == 0) badTable();
}

}  // namespace

bool CopyPlan::take(int file, int of) {
  if (of < 0 || of >= file || size_t(file) >= sizes.size() || sizes[size_t(of)] != sizes[size_t(file)] ||
      lastCopy[size_t(of)] >= file)
    return false;
  // The bytes of of are kept from where they were last needed (or from of
  // itself) up to file.
  const int from = lastCopy[size_t(of)] >= 0 ? lastCopy[size_t(of)] + 1 : of;
  const int64_t add = sizes[size_t(of)];
  for (int i = from; i <= file; ++i)
    if (kept[size_t(i)] + add > limit) return false;
  for (int i = from; i <= file; ++i) kept[size_t(i)] += add;
  lastCopy[size_t(of)] = file;
  return true;
}

void writeBlockTable(ByteWriter& out, const BlockTable& table) {
  // Each table keeps the first version that holds what it lists, which
  // readers of that version know.
  const unsigned char version = !table.specials.empty() || !table.owners.empty() ? specialsVersion
                                : !table.recompressed.empty()                  ? recompressedVersion
                                : !table.copies.empty()                        ? copiesVersion
                                                                               : 1;
  RecordWriter b(tableKind, version);
  b.put(uint64_t(table.blockSize), 8);
  b.put(table.blocks.size(), 4);
  for (const BlockEntry& e : table.blocks) {
    b.put(uint64_t(e.input), 4);
    b.put(uint64_t(e.coded), 8);
    b.put(e.crc, 4);
  }
  if (version >= copiesVersion) {
    b.put(table.copies.size(), 4);
    for (const Copy& c : table.copies) {
      b.put(uint64_t(c.file), 4);
      b.put(uint64_t(c.of), 4);
    }
  }
  if (version >= recompressedVersion) {
    b.put(table.recompressed.size(), 4);
    int last = -1;
    for (const Recompressed& r : table.recompressed) {
      b.putVarint(uint64_t(r.file - last - 1));
      b.putVarint(uint64_t(r.stored));
      b.putVarint(r.streams);
      last = r.file;
    }
  }
  if (version >= specialsVersion) {
    const auto text = [&](const std::string& t) {
      b.putVarint(t.size());
      for (unsigned char c : t) b.put(c, 1);
    };
    b.put(table.specials.size(), 4);
    int last = -1;
    for (const Special& e : table.specials) {
      b.putVarint(uint64_t(e.file - last - 1));
      b.putVarint(uint64_t(e.kind));
      if (e.kind == EntryKind::symbolicLink) text(e.target);
      if (e.kind == EntryKind::hardLink) b.putVarint(uint64_t(e.file - e.first - 1));
      last = e.file;
    }
    b.put(table.owners.size(), 4);
    for (const Owner& o : table.owners) {
      b.putVarint(o.uid);
      b.putVarint(o.gid);
      text(o.user);
      text(o.group);
    }
    if (!table.owners.empty())
      for (int o : table.ownerOf) b.putVarint(uint64_t(o));
  }
  b.finish(out);
}

BlockTable readBlockTable(Source& in, int64_t begin, int64_t end, const std::vector<int64_t>& sizes) {
  const std::vector<unsigned char> b = readRecord(in, begin, end, tableKind, tableFixedBytes);
  if (b.empty()) badTable();
  const int64_t length = int64_t(b.size());
  const unsigned char version = b[4];
  if (version < 1 || version > specialsVersion) throw Error(ErrorKind::newer, "made by a newer version of vemrik");
  BlockTable t;
  t.blockSize = int64_t(loadLE(&b[5], 8));
  const uint64_t n = loadLE(&b[13], 4);
  const size_t bodyEnd = b.size() - 8;
  if (n > (bodyEnd - 17) / tableBlockBytes || t.blockSize <= 0 || t.blockSize > maxBlockSize) badTable();
  size_t at = size_t(17 + tableBlockBytes * n);
  // A count of 4 bytes at at, of entries of at least least bytes each.
  const auto count = [&](size_t least) {
    if (bodyEnd - at < 4) badTable();
    const uint64_t m = loadLE(&b[at], 4);
    at += 4;
    if (m > (bodyEnd - at) / least) badTable();
    return m;
  };
  const uint64_t m = version >= copiesVersion ? count(8) : 0;
  if (version == copiesVersion && m == 0) badTable();
  // The copies must be of earlier files of their size, in the order of the
  // files, and keep no more than a reader keeps.
  CopyPlan plan(sizes, t.blockSize);
  std::vector<int64_t> coded(sizes);
  for (uint64_t i = 0; i < m; ++i, at += 8) {
    const unsigned char* p = &b[at];
    const Copy c{int(loadLE(p, 4) & 0x7fffffff), int(loadLE(p + 4, 4) & 0x7fffffff)};
    if (loadLE(p, 4) >= sizes.size() || loadLE(p + 4, 4) >= loadLE(p, 4) || (i > 0 && c.file <= t.copies.back().file) ||
        coded[size_t(c.of)] == 0 ||
        sizes[size_t(c.file)] == 0 || !plan.take(c.file, c.of))
      badTable();
    coded[size_t(c.file)] = 0;
    t.copies.push_back(c);
  }
  // Recompressed files take their stored bytes in the blocks; a copy or an
  // empty file is never one.
  if (version >= recompressedVersion) {
    const uint64_t r = count(3);
    if (r == 0 && version == recompressedVersion) badTable();
    VarintReader v(&b[at], bodyEnd - at);
    int64_t next = 0;
    for (uint64_t i = 0; i < r; ++i) {
      const uint64_t file = uint64_t(next) + v.next(), stored = v.next(), streams = v.next();
      if (!v.ok() || file >= sizes.size() || coded[size_t(file)] == 0 || stored == 0 ||
          stored > uint64_t(maxStored) || streams == 0 || streams > stored)
        badTable();
      coded[size_t(file)] = int64_t(stored);
      t.recompressed.push_back({int(file), int64_t(stored), uint32_t(streams)});
      next = int64_t(file) + 1;
    }
    at += v.at();
  }
  if (version >= specialsVersion) readSpecials(t, b, at, bodyEnd, sizes);
  if (at != bodyEnd) badTable();
  int64_t total = 0;
  for (int64_t s : coded) total += s;
  int64_t input = 0, codedBytes = 0;
  for (uint64_t i = 0; i < n; ++i) {
    const unsigned char* p = &b[17 + tableBlockBytes * i];
    BlockEntry e;
    e.input = int64_t(loadLE(p, 4));
    e.coded = int64_t(loadLE(p + 4, 8));
    e.crc = uint32_t(loadLE(p + 12, 4));
    if (e.input <= 0 || e.input > t.blockSize || e.coded < 0 || e.coded > end - begin) badTable();
    input += e.input;
    codedBytes += e.coded;
    t.blocks.push_back(e);
  }
  if (input != total || codedBytes != end - length - begin) badTable();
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

Turns::Waiter* Turns::furthestBehind() const {
  Waiter* least = nullptr;
  for (Waiter* w : line)
    if (!least || w->done < least->done || (w->done == least->done && w->ticket < least->ticket)) least = w;
  return least;
}

void Turns::grant() {
  bool granted = false;
  for (; free > 0 && !line.empty(); --free) {
    Waiter* const w = furthestBehind();
    w->granted = granted = true;
    line.erase(std::find(line.begin(), line.end(), w));
    waiting.store(int(line.size()), std::memory_order_relaxed);
  }
  if (granted) turn.notify_all();
}

void Turns::await(std::unique_lock<std::mutex>& hold, int64_t done) {
  Waiter me{done, tickets++, false};
  line.push_back(&me);
  waiting.store(int(line.size()), std::memory_order_relaxed);
  grant();
  turn.wait(hold, [&] { return me.granted; });
}

void Turns::take(int64_t done) {
  std::unique_lock<std::mutex> hold(m);
  await(hold, done);
}

void Turns::give() {
  std::lock_guard<std::mutex> hold(m);
  ++free;
  grant();
}

void Turns::handOn(int64_t done) {
  std::unique_lock<std::mutex> hold(m);
  const Waiter* const next = furthestBehind();
  if (!next || next->done >= done) return;
  ++free;
  grant();
  await(hold, done);
}

BlockPool::BlockPool(int count, int running, std::function<void(int)> run)
    : job(std::move(run)), turns(running < count ? new Turns(running) : nullptr) {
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

void BlockPool::grow() {
  threads.emplace_back([this] { work(); });
  if (turns) turns->give();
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
    if (!turns) {
      job(k);
      continue;
    }
    turns->take();
    bool stopped;
    {
      std::lock_guard<std::mutex> hold(m);
      stopped = stopping;
    }
    // A job not begun by the time the pool stops is not begun at all.
    if (!stopped) job(k);
    turns->give();
    if (stopped) return;
  }
}

// Blocks of like cost, more than threads, leave the last round's few alone
// on the processors, and the run takes a round more. So where memory
// allows, the blocks of the last round are in flight from the start and all
// of them take turns, which spreads every block over the run
// (doc/performance.md, "Turns"). Each block hands its turn on after a
// sixteenth of its length, at most 64 KiB: a switch costs a block its
// caches, far less than the coding between two switches.
void BlockRun::planThreads(int wanted, int64_t memory, int64_t blockSize, int blockCount) {
  threads = wanted < 1 ? 1 : wanted < blockCount ? wanted : blockCount < 1 ? 1 : blockCount;
  const int64_t fit = memory > 0 ? memory / blockMemory(level, blockSize) : INT64_MAX;
  if (threads > fit) threads = fit > 1 ? int(fit) : 1;
  most = wanted < 1 ? 1 : wanted;
  if (most > fit) most = fit > 1 ? int(fit) : 1;
  const int rest = blockCount % threads;
  inFlight = blockCount > threads && rest > 0 && threads + rest <= fit ? threads + rest : threads;
  share = blockSize / 16 < (int64_t(64) << 10) ? blockSize / 16 : int64_t(64) << 10;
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

BlockWriter::BlockWriter(MemoryAccount& account, Events& ev, const BlockWriterOptions& o, ByteWriter& archive)
    : BlockRun(account, ev, o.run),
      out(archive),
      sizes(o.sizes),
      candidates(o.candidates),
      lastCandidate(sizes.size(), -1),
      kept(sizes.size()),
      plan(sizes, o.blockSize),
      fileCrcs(sizes.size(), 0),
      crcKnown(sizes.size(), 0),
      recompressUpTo(o.recompressUpTo) {
  const int64_t blockSize = o.blockSize;
  const int wanted = o.run.threads;
  table.blockSize = blockSize;
  table.specials = o.specials;
  table.owners = o.owners;
  table.ownerOf = o.ownerOf;
  // Blocks of the size asked for and a shorter last one, cut from the bytes
  // of the files not stored as copies as they come. Cuts elsewhere, as
  // blocks of one length make them, cost more (doc/performance.md, "Block
  // sizes"): a cut through an image or a JPEG leaves the piece after it
  // without the header its model needs.
  // Copies that would keep too much for a reader are coded instead; the
  // plan of the run itself then takes those whose bytes turn out the same.
  CopyPlan trial(sizes, blockSize);
  int64_t total = 0, coded = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    total += sizes[i];
    if (candidates[i] >= 0 && !trial.take(int(i), candidates[i])) candidates[i] = -1;
    if (candidates[i] >= 0) lastCandidate[size_t(candidates[i])] = int(i);
    else coded += i < o.expected.size() && o.expected[i] > sizes[i] ? o.expected[i] : sizes[i];
  }
  planned = int((coded + blockSize - 1) / blockSize);
  // Made at once, as many as the files' own bytes could fill; a
  // recompressed file's stored bytes may need more, which are added under
  // the pool's lock.
  const size_t most = size_t((total + blockSize - 1) / blockSize);
  for (size_t i = 0; i < most; ++i) blocks.emplace_back(new Block);
  planThreads(wanted, o.run.memory, blockSize, planned);
  // Every block in flight at once, with a processor to spare for each, or
  // a short last block whose processor soon idles: there the pipeline
  // gains more than it costs (doc/performance.md, "Pipelined blocks").
  pipelined = wanted >= 2 && threads == planned &&
              (wanted >= 2 * planned || 2 * coded <= (2 * int64_t(threads) - 1) * blockSize);
  startPool([this](int b) { code(b); });
  // Twice the blocks in flight: a block that finishes before the one ahead
  // of it leaves its thread a block to go on with.
  window = 2 * size_t(inFlight);
  packLimits.maxFile = size_t(recompressUpTo);
  // At most four files are packed at once: each may hold its streams
  // inflated and their analysis (doc/vemrik.1 gives the bound).
  if (recompressUpTo > 0 && wanted > 1) {
    packer.reset(new PackAhead(wanted < 4 ? wanted : 4, packLimits));
    packWindow = int64_t(32) << 20;
    packJobs = 16;
  }
}

void BlockWriter::code(int k) {
  runBlock(k, [this](Block& b, MemoryAccount& account, BlockEvents& ev) {
    StringSink sink(b.out);
    ByteWriter coded(sink);
    {
      // Where processors would idle, each block's models run ahead of its
      // coding on a thread of their own, as a single stream's do.
      Compressor en(account, ev, level, pipelined ? 2 : 1, kernel, coded);
      for (const Piece& p : b.pieces) {
        ev.base = p.at;
        ev.piece = b.pieceCrcs.size();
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
  while (written < filling) {
    Block& b = *blocks[written];
    if (all || written + window <= filling) {
      awaitBlock(written);
    } else {
      bool finished = false;
      pool->locked([&] { finished = b.finished; });
      if (!finished) return;
    }
    if (b.failure) std::rethrow_exception(b.failure);
    for (const BlockNote& note : b.notes) events.note(note.text.c_str());
    out.write(b.out.data(), b.out.size());
    BlockEntry e;
    e.input = b.length;
    e.coded = int64_t(b.out.size());
    for (size_t i = 0; i < b.pieces.size(); ++i) {
      const Piece& p = b.pieces[i];
      e.crc = crc32Combine(e.crc, b.pieceCrcs[i], uint64_t(p.length));
      if (!crcKnown[size_t(p.file)])
        fileCrcs[size_t(p.file)] = crc32Combine(fileCrcs[size_t(p.file)], b.pieceCrcs[i], uint64_t(p.length));
    }
    table.blocks.push_back(e);
    blocks[written++].reset(new Block);
  }
}

bool BlockWriter::addCopy(Source& data, int64_t size, int file) {
  const int of = candidates[size_t(file)];
  if (of < 0 || !kept[size_t(of)] || size == 0) return false;
  const char* const original = kept[size_t(of)]->data();
  Crc32 crc;
  std::vector<char> buffer(size_t(size < (1 << 20) ? size : (1 << 20)));
  for (int64_t offset = 0; offset < size;) {
    const size_t n = size_t(size - offset < int64_t(buffer.size()) ? size - offset : int64_t(buffer.size()));
    if (data.readAt(offset, buffer.data(), n) != n || std::memcmp(buffer.data(), original + offset, n) != 0)
      return false;
    crc.add(buffer.data(), n);
    offset += int64_t(n);
  }
  if (!plan.take(file, of)) return false;
  table.copies.push_back({file, of});
  fileCrcs[size_t(file)] = crc.value();
  copiedBytes += size;
  pool->report([&] { finishedBytes += size; });
  return true;
}

void BlockWriter::add(Source& data, int64_t size) {
  const int file = next++;
  const bool copied = addCopy(data, size, file);
  // Its candidate's bytes go once no later file may copy them.
  const int of = candidates[size_t(file)];
  if (of >= 0 && lastCandidate[size_t(of)] == file) kept[size_t(of)].reset();
  if (copied) return;
  Array<char>* const keep = lastCandidate[size_t(file)] >= 0 ? new Array<char>(mem, int(size)) : nullptr;
  kept[size_t(file)].reset(keep);
  if (size == 0 || size > recompressUpTo) {
    placePacked(true);
    return fill(data, size, file, keep);
  }
  // The file is searched in memory, and its bytes are taken from there
  // whether its streams are packed or not.
  std::unique_ptr<PackJob> job(new PackJob);
  job->file = file;
  job->bytes.resize(size_t(size));
  for (int64_t offset = 0; offset < size;) {
    const size_t n = size_t(size - offset < (1 << 20) ? size - offset : (1 << 20));
    if (data.readAt(offset, job->bytes.data() + offset, n) != n)
      throw Error(ErrorKind::io, "the file became shorter while it was being compressed");
    offset += int64_t(n);
  }
  if (keep) std::memcpy(keep->data(), job->bytes.data(), job->bytes.size());
  if (!packer) {
    job->packed = deflate::packDeflateStreams({job->bytes.data(), job->bytes.size()}, packLimits);
    return place(*job);
  }
  packer->submit(std::move(job));
  placePacked(false);
}

void BlockWriter::placePacked(bool all) {
  if (!packer) return;
  for (;;) {
    const bool wait = all || packer->pendingBytes() > packWindow || packer->pending() > packJobs;
    const std::unique_ptr<PackJob> job = packer->takeOldest(wait);
    if (!job) return;
    place(*job);
  }
}

void BlockWriter::place(PackJob& job) {
  if (job.failure) std::rethrow_exception(job.failure);
  const int64_t size = int64_t(job.bytes.size());
  if (!job.packed) {
    BufferSource plain(job.bytes.data(), job.bytes.size());
    return fill(plain, size, job.file, nullptr);
  }
  const deflate::Packed& packed = *job.packed;
  Crc32 crc;
  crc.add(job.bytes.data(), job.bytes.size());
  fileCrcs[size_t(job.file)] = crc.value();
  crcKnown[size_t(job.file)] = 1;
  const int64_t stored = int64_t(packed.bytes.size());
  table.recompressed.push_back({job.file, stored, packed.streams});
  streams += packed.streams;
  deflateBytes += packed.deflateBytes;
  inflatedBytes += packed.inflatedBytes;
  BufferSource packedBytes(packed.bytes.data(), packed.bytes.size());
  fill(packedBytes, stored, job.file, nullptr);
}

void BlockWriter::fill(Source& data, int64_t size, int file, Array<char>* keep) {
  const int64_t blockSize = table.blockSize;
  int64_t offset = 0;
  while (offset < size) {
    writeFinished(false);
    if (filling == blocks.size()) pool->locked([&] { blocks.emplace_back(new Block); });
    Block& b = *blocks[filling];
    if (filling == used) {
      b.in.reserve(size_t(blockSize));
      ++used;
    }
    const int64_t room = blockSize - int64_t(b.in.size());
    const int64_t want = size - offset < room ? size - offset : room;
    const size_t n = size_t(want < (1 << 20) ? want : (1 << 20));
    const size_t had = b.in.size();
    b.in.resize(had + n);
    const size_t got = data.readAt(offset, &b.in[had], n);
    if (got < n) throw Error(ErrorKind::io, "the file became shorter while it was being compressed");
    if (keep) std::memcpy(keep->data() + offset, &b.in[had], n);
    if (!b.pieces.empty() && b.pieces.back().file == file) b.pieces.back().length += int64_t(n);
    else b.pieces.push_back({file, int64_t(had), int64_t(n)});
    offset += int64_t(n);
    if (int64_t(b.in.size()) == blockSize) {
      b.length = blockSize;
      pool->submit(int(filling++));
      // Recompressed files may fill more blocks than the plan knew of:
      // each takes a thread more, as far as asked for and memory allows.
      if (int(filling) > planned && threads < most) {
        pool->grow();
        ++threads;
        ++inFlight;
        window = 2 * size_t(inFlight);
      }
    }
  }
  writeFinished(false);
}

std::vector<uint32_t> BlockWriter::finish() {
  placePacked(true);
  // The last block, shorter than the others.
  if (filling < used) {
    Block& b = *blocks[filling];
    b.length = int64_t(b.in.size());
    pool->submit(int(filling++));
  }
  writeFinished(true);
  writeBlockTable(out, table);
  done = true;
  return fileCrcs;
}

BlockReader::BlockReader(MemoryAccount& account, Events& ev, const BlockReaderOptions& o, Source& in)
    : BlockRun(account, ev, o.run),
      archive(in),
      name(o.name),
      filePieces(o.sizes.size()),
      copyOf(o.sizes.size(), -1),
      kept(o.sizes.size()),
      names(o.names),
      sizes(o.sizes),
      storedOf(o.sizes.size(), -1),
      streamsOf(o.sizes.size(), 0),
      specialOf(o.sizes.size(), -1) {
  table = readBlockTable(archive, o.headerEnd, o.tableEnd, sizes);
  for (size_t i = 0; i < table.specials.size(); ++i) specialOf[size_t(table.specials[i].file)] = int(i);
  // Copies take no bytes of the blocks, recompressed files their stored ones.
  std::vector<int64_t> coded(sizes);
  for (const Copy& c : table.copies) {
    copyOf[size_t(c.file)] = c.of;
    ++kept[size_t(c.of)].copiesLeft;
    coded[size_t(c.file)] = 0;
  }
  for (const Recompressed& r : table.recompressed) {
    coded[size_t(r.file)] = storedOf[size_t(r.file)] = r.stored;
    streamsOf[size_t(r.file)] = r.streams;
  }
  std::vector<int64_t> lengths;
  int64_t at = o.headerEnd;
  for (const BlockEntry& e : table.blocks) {
    lengths.push_back(e.input);
    codedAt.push_back(at);
    at += e.coded;
  }
  const std::vector<std::vector<Piece>> pieces = cutIntoPieces(coded, lengths);
  for (size_t i = 0; i < lengths.size(); ++i) {
    blocks.emplace_back(new Block);
    blocks.back()->length = lengths[i];
    blocks.back()->pieces = pieces[i];
    piecesLeft.push_back(int(pieces[i].size()));
    for (size_t j = 0; j < pieces[i].size(); ++j) filePieces[size_t(pieces[i][j].file)].emplace_back(int(i), int(j));
  }
  planThreads(o.run.threads, o.run.memory, table.blockSize, count());
  window = 2 * size_t(inFlight);
}

// The coded bytes are read here, on the owner's thread, since a source need
// not take reads from two threads at once.
void BlockReader::submitAhead() {
  if (!pool) startPool([this](int b) { decode(b); });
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
      ev.piece = b.pieceCrcs.size();
      b.pieceCrcs.push_back(extractData(en, reader, ev, long(p.length), sink));
      crc = crc32Combine(crc, b.pieceCrcs.back(), uint64_t(p.length));
    }
    en.checkEnd(true, name);
    if (crc != table.blocks[size_t(k)].crc)
      throw Error(ErrorKind::damaged, "archive damaged: its checksum does not match");
  });
}

uint32_t BlockReader::read(int file, const std::function<void(const char*, size_t)>& take) {
  const int of = copyOf[size_t(file)];
  if (of >= 0) {
    Kept& k = kept[size_t(of)];
    const std::string damage = k.damage;
    const uint32_t crc = k.crc;
    if (damage.empty()) take(k.bytes->data(), size_t(k.bytes->size()));
    if (--k.copiesLeft == 0) k.bytes.reset();
    if (!damage.empty())
      throw Error(ErrorKind::damaged, damage + " (this file is a copy of " + names[size_t(of)] + ")");
    return crc;
  }
  Kept& keep = kept[size_t(file)];
  if (keep.copiesLeft > 0) keep.bytes.reset(new Array<char>(mem, 0));
  const auto give = [&](const char* p, size_t n) {
    take(p, n);
    if (keep.bytes) {
      const int had = keep.bytes->size();
      keep.bytes->resize(had + int(n));
      std::memcpy(keep.bytes->data() + had, p, n);
    }
  };
  // A recompressed file's stored bytes are gathered, then unpacked.
  const bool packed = storedOf[size_t(file)] >= 0;
  std::vector<uint8_t> stored;
  uint32_t crc = 0;
  std::string damage;
  if (!filePieces[size_t(file)].empty()) submitAhead();
  for (const auto& [k, j] : filePieces[size_t(file)]) {
    Block& b = *blocks[size_t(k)];
    awaitBlock(size_t(k));
    if (b.failure) {
      if (damage.empty()) damage = damageText(k, b.failure);
    } else if (damage.empty()) {
      // Once a piece is lost the pieces after it do not follow on from what
      // was taken: they would only be compared or written at wrong offsets.
      const Piece& p = b.pieces[size_t(j)];
      for (const BlockNote& note : b.notes)
        if (note.piece == size_t(j)) events.note(note.text.c_str());
      const char* const bytes = b.out.data() + p.at;
      if (packed) {
        stored.insert(stored.end(), bytes, bytes + p.length);
      } else {
        give(bytes, size_t(p.length));
        crc = crc32Combine(crc, b.pieceCrcs[size_t(j)], uint64_t(p.length));
      }
    }
    if (--piecesLeft[size_t(k)] == 0) {
      // Taken whole: its bytes go, and another block may start.
      blocks[size_t(k)].reset(new Block);
      blocks[size_t(k)]->finished = true;
      while (released < blocks.size() && piecesLeft[released] == 0) ++released;
      submitAhead();
    }
  }
  if (packed && damage.empty()) {
    Crc32 unpacked;
    if (!deflate::unpackDeflateStreams({stored.data(), stored.size()}, uint64_t(sizes[size_t(file)]),
                                       [&](const uint8_t* p, size_t n) {
                                         give(reinterpret_cast<const char*>(p), n);
                                         unpacked.add(p, n);
                                       }))
      damage = "archive damaged at this file: its deflate streams do not rebuild";
    crc = unpacked.value();
  }
  keep.crc = crc;
  keep.damage = damage;
  if (!damage.empty()) throw Error(ErrorKind::damaged, damage);
  return crc;
}

}  // namespace vemrik
