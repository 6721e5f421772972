// SPDX-License-Identifier: GPL-3.0-or-later
// Block archives: the bytes of all files, in header order, cut into blocks
// that are each one complete coded stream with models of their own, so that
// every block in flight codes or decodes on a thread of its own. A block
// holds the pieces of the files that fall into it (a file may span blocks),
// each coded exactly as a file of that size is coded in a single stream.
//
// Layout after the header: the coded blocks one after the other, the block
// table, then the trailer with the files' checksums. Block table, integers
// little-endian: "VMBT", a version byte, the block size asked for (8 bytes),
// the number of blocks (4), per block its input length (4), coded length (8)
// and the CRC-32 of its input (4), and last the table's length (4) and the
// CRC-32 of everything before it (4). The table gives every block's place,
// so any block decodes without the others; the pieces follow from the input
// lengths and the header's sizes.
//
// A file identical to an earlier one may be stored as a reference to it
// instead of in the blocks: version 2 of the table then lists, after the
// blocks, the number of such copies (4) and per copy its file's index and
// the index of the file it copies (4 + 4), in the order of the files. A
// reader keeps a copied file's bytes until its last copy is taken, and the
// writer until it has compared the last file that may copy it with them, so
// the copies are only made while the bytes so kept stay within 64 MiB, or
// the block size if that is larger.
//
// A file may be stored with its deflate streams as what they hold (their
// recipes and inflated bytes, transform/deflate_pack.h), which it then
// takes in the blocks instead of its own bytes: version 3 of the table
// then lists, after the blocks, the copies as version 2 does (their number
// may be 0), then the number of such files (4) and per file, as varints,
// its index less the index of the one before (or -1, for the first) less
// 1, its bytes in the blocks and the number of its streams, in the order
// of the files. Tables without such files keep the versions before.
//
// Entries that are no regular files, and the files' owners, need version 4
// of the table: all that version 3 has, in its order (either count may be
// 0), then the number of such entries (4) and per entry, as varints, its
// index less the index of the one before (or -1) less 1 and its kind (1 a
// symbolic link, 2 a directory, 3 a hard link); a symbolic link follows
// with the length of its target and the target's bytes, a hard link with
// its index less the index of the file it links to less 1. Such an entry
// has no bytes in the header's sizes. Then the number of owners (4), per
// owner as varints its user and group numbers, the length and bytes of its
// user name and those of its group name (empty where unknown), and where
// there are owners, per file a varint: its owner's place in the list plus
// 1, or 0 for none. Tables without either keep the versions before.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "archive/packahead.h"
#include "core/account.h"
#include "core/bytes.h"
#include "core/mixer_kernels.h"
#include "core/primitives.h"
#include "vemrik/vemrik.h"

namespace vemrik {

struct BlockEntry {
  int64_t input = 0;
  int64_t coded = 0;
  uint32_t crc = 0;
};

// A file stored as a reference to an earlier, identical one.
struct Copy {
  int file;
  int of;
};

// A file stored with its deflate streams as what they hold.
struct Recompressed {
  int file;
  int64_t stored;  // its bytes in the blocks
  uint32_t streams;
};

// An entry that is no regular file: a symbolic link with its target, a
// directory, or a hard link to the earlier file first.
struct Special {
  int file;
  EntryKind kind;
  std::string target;
  int first = -1;
};

struct BlockTable {
  int64_t blockSize = 0;
  std::vector<BlockEntry> blocks;
  std::vector<Copy> copies;                // in the order of their files
  std::vector<Recompressed> recompressed;  // likewise
  std::vector<Special> specials;           // likewise
  std::vector<Owner> owners;
  std::vector<int> ownerOf;  // per file, its owner's place plus 1, or 0; empty without owners
};

// What a reader keeps of copied files while it takes the files in order:
// a copied file's bytes from when it is taken until its last copy is.
class CopyPlan {
  const std::vector<int64_t>& sizes;
  const int64_t limit;
  std::vector<int64_t> kept;  // per file, the bytes kept while it is taken
  std::vector<int> lastCopy;  // per file, the last file that copies it, or -1

 public:
  CopyPlan(const std::vector<int64_t>& fileSizes, int64_t blockSize)
      : sizes(fileSizes),
        limit(blockSize > (int64_t(64) << 20) ? blockSize : int64_t(64) << 20),
        kept(fileSizes.size(), 0),
        lastCopy(fileSizes.size(), -1) {}
  // Whether file may copy the earlier file of, with what is kept so far
  // staying within the limit; if so, it is planned.
  bool take(int file, int of);
};

// About the bytes a file of size bytes will take in the blocks, read from
// contents: for a gzip file, the inflated size its last 4 bytes keep. It
// only plans the block threads.
int64_t expectedInBlocks(Source& contents, int64_t size);

void writeBlockTable(ByteWriter& out, const BlockTable& table);
// The table that ends at end, after coded blocks from begin on, for files
// of the sizes given. Throws Error (damaged) when there is none that checks.
BlockTable readBlockTable(Source& in, int64_t begin, int64_t end, const std::vector<int64_t>& sizes);

// The bytes of one file within one block.
struct Piece {
  int file;
  int64_t at;      // where in the block
  int64_t length;  // never 0
};

// Each block's pieces, from the files' sizes and the blocks' input lengths
// (which sum to the files' total).
std::vector<std::vector<Piece>> cutIntoPieces(const std::vector<int64_t>& sizes, const std::vector<int64_t>& lengths);

// Turns on the processors where more blocks are in flight than may code at
// once: at most `running` hold a turn, and a block that has coded its share
// hands its turn to the waiting block furthest behind, if that one is
// further behind than itself. Blocks of equal length differ in cost, and
// the costliest one sets the run's end: it should not wait while those
// ahead of it code. The system's own time slices keep two blocks on one
// processor for most of their length, which nearly doubles the run
// (doc/performance.md, "Turns").
class Turns {
  struct Waiter {
    int64_t done;     // how far the block is, in 1/65536 of its length
    uint64_t ticket;  // among equals, first come, first served
    bool granted;
  };
  std::mutex m;
  std::condition_variable turn;
  int free;
  uint64_t tickets = 0;
  std::vector<Waiter*> line;
  std::atomic<int> waiting{0};

  // Under the lock: the waiter furthest behind, or null.
  Waiter* furthestBehind() const;
  // Under the lock: hands the free turns to the waiters furthest behind.
  void grant();
  // Under the lock: waits in line until a turn is handed over.
  void await(std::unique_lock<std::mutex>& hold, int64_t done);
  void handOn(int64_t done);

 public:
  explicit Turns(int running) : free(running) {}
  // done: how far the block is, in 1/65536 of its length.
  void take(int64_t done = 0);
  void give();
  // Hands the turn on if a block further behind waits for one, then waits
  // in line.
  void pass(int64_t done) {
    if (waiting.load(std::memory_order_relaxed) > 0) handOn(done);
  }
  int waiters() const { return waiting.load(std::memory_order_relaxed); }
};

// Threads that run jobs, each job a block's index, in the order given; the
// owner waits on the pool's lock for what the jobs report. With fewer
// turns than threads, a job runs only while it holds a turn.
class BlockPool {
  std::mutex m;
  std::condition_variable wake, reported;
  std::vector<int> queue;
  size_t taken = 0;
  bool stopping = false;
  std::function<void(int)> job;
  std::unique_ptr<Turns> turns;  // null: every thread runs at once
  std::vector<std::thread> threads;

  void work();

 public:
  BlockPool(int count, int running, std::function<void(int)> run);
  Turns* turnsTaken() { return turns.get(); }
  // Runs no job not begun yet, and waits for those running.
  ~BlockPool();
  void join();
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;
  void submit(int block);
  // One more thread, which may run at once with the others.
  void grow();
  // Runs f under the lock, which jobs take to report.
  template <class F>
  void locked(F f) {
    std::lock_guard<std::mutex> hold(m);
    f();
  }
  // Sets what a job reports under the lock, and wakes the owner.
  template <class F>
  void report(F f) {
    {
      std::lock_guard<std::mutex> hold(m);
      f();
    }
    reported.notify_all();
  }
  // Waits under the lock until ready() holds, or a while has passed (for
  // the owner to tell progress); returns ready().
  template <class F>
  bool await(F ready) {
    std::unique_lock<std::mutex> hold(m);
    return reported.wait_for(hold, std::chrono::milliseconds(200), ready);
  }
};

// A remark of a block's coding and the piece being coded when it came, so
// that extraction tells it with the file it is about.
struct BlockNote {
  size_t piece;
  std::string text;
};

// What a block's coding tells: progress as bytes of the block done, for the
// run's progress, and notes kept until the block's turn to be told.
// A run given up (its owner failed, or needs no more blocks) ends the
// blocks still coding at their next progress report.
// Where blocks take turns, each hands its turn on after every share of
// bytes.
class BlockEvents : public Events {
  std::atomic<int64_t>& done;
  std::vector<BlockNote>& notes;
  const std::atomic<bool>& cancelled;
  Turns* const turns;
  const int64_t share;
  const int64_t length;  // of the block
  int64_t passedAt = 0;

  void goOn() const {
    if (cancelled.load(std::memory_order_relaxed)) throw Error(ErrorKind::usage, "the run was given up");
  }

 public:
  int64_t base = 0;   // where in the block the current piece starts
  size_t piece = 0;   // and which of the block's pieces it is
  BlockEvents(std::atomic<int64_t>& d, std::vector<BlockNote>& n, const std::atomic<bool>& c, Turns* t, int64_t s,
              int64_t len)
      : done(d), notes(n), cancelled(c), turns(t), share(s), length(len > 0 ? len : 1) {}
  void progress(int64_t n) override {
    goOn();
    const int64_t at = base + n;
    done.store(at, std::memory_order_relaxed);
    if (turns && at - passedAt >= share) {
      passedAt = at;
      turns->pass((at < length ? at : length) * 65536 / length);
      goOn();
    }
  }
  void note(const char* text) override { notes.push_back({piece, text}); }
};

// One block's state between the owner and the thread that codes it.
struct Block {
  int64_t length = 0;
  std::vector<Piece> pieces;
  // What the block's thread reads and writes: plain bytes and coded ones in
  // compression, coded and plain ones in extraction.
  std::string in, out;
  std::vector<uint32_t> pieceCrcs;
  std::vector<BlockNote> notes;
  std::atomic<int64_t> done{0};
  std::exception_ptr failure;
  bool finished = false;  // under the pool's lock
};

// What a block run codes with, in either direction.
struct BlockRunOptions {
  int level = 5;
  const MixerKernel* kernel = nullptr;  // every mixer's
  int threads = 1;                      // blocks wanted at once
  int64_t memory = 0;                   // what they may take together; 0: no limit
};

struct BlockWriterOptions {
  BlockRunOptions run;
  int64_t blockSize = 0;
  // Files of at most this many bytes have their deflate streams searched
  // for and, where worth it, stored as what they hold; 0: none.
  int64_t recompressUpTo = 0;
  std::vector<int64_t> sizes;  // the files', in header order
  // Per file, the earlier file with the same size and digest when listed,
  // or -1.
  std::vector<int> candidates;
  // Per file, or none: about the bytes it will take in the blocks, where a
  // file may be recompressed to more than its size; this plans the threads
  // and never changes the archive.
  std::vector<int64_t> expected;
  // The entries that are no regular files and the owners, as the table
  // lists them.
  std::vector<Special> specials;
  std::vector<Owner> owners;
  std::vector<int> ownerOf;
};

struct BlockReaderOptions {
  BlockRunOptions run;
  // Where the coded blocks begin (the header's end) and the table ends.
  int64_t headerEnd = 0;
  int64_t tableEnd = 0;
  std::vector<int64_t> sizes;      // the files', in header order
  std::vector<std::string> names;  // their stored names, for errors
  std::string name;                // the archive's, for errors
};

// What both directions share: the blocks, the pool and the run's progress.
class BlockRun {
 protected:
  MemoryAccount& mem;
  Events& events;
  const int level;
  const MixerKernel& kernel;
  std::vector<std::unique_ptr<Block>> blocks;
  int64_t finishedBytes = 0;  // under the pool's lock
  int64_t told = -1;
  int threads = 0;   // blocks coding at once
  int most = 1;      // at once at most, as asked for and as memory allows
  int inFlight = 0;  // blocks begun and not finished, taking turns if more
  int64_t share = 0;  // bytes a block codes between turns
  std::atomic<bool> cancelled{false};
  std::unique_ptr<BlockPool> pool;  // last: its threads go before the blocks

  BlockRun(MemoryAccount& m, Events& ev, const BlockRunOptions& o)
      : mem(m), events(ev), level(o.level), kernel(*o.kernel) {}
  ~BlockRun() { stop(); }
  // Gives up the blocks not finished; the owner's destructor calls it
  // before its own members go, which the blocks' threads read.
  void stop() {
    cancelled = true;
    // Joined before it goes: a job that finishes meanwhile reports to it.
    if (pool) pool->join();
    pool.reset();
  }
  BlockRun(const BlockRun&) = delete;
  BlockRun& operator=(const BlockRun&) = delete;
  // As many threads as wanted, blocks there are and memory allows; and the
  // blocks in flight, which may be a few more that take turns.
  void planThreads(int wanted, int64_t memory, int64_t blockSize, int blockCount);
  // The pool of the blocks in flight, threads of them coding at once.
  void startPool(std::function<void(int)> job) { pool.reset(new BlockPool(inFlight, threads, std::move(job))); }
  void finishBlock(Block& b);
  // Runs body(block, account, events) for block k on its thread, with a
  // memory account of the block's own that also counts in the run's; what
  // it throws is the block's failure.
  // The list of blocks may grow meanwhile, under the pool's lock.
  template <class F>
  void runBlock(int k, F body) {
    Block* block = nullptr;
    pool->locked([&] { block = blocks[size_t(k)].get(); });
    Block& b = *block;
    try {
      MemoryAccount account;
      detail::AccountKeeper::countIn(account, mem);
      BlockEvents ev(b.done, b.notes, cancelled, pool->turnsTaken(), share, b.length);
      body(b, account, ev);
    } catch (...) {
      b.failure = std::current_exception();
    }
    finishBlock(b);
  }
  // Waits until blocks[k] is finished, telling progress meanwhile.
  void awaitBlock(size_t k);
  void tellProgress();

 public:
  int count() const { return int(blocks.size()); }
  int threadCount() const { return threads; }
};

class BlockWriter : public BlockRun {
  ByteWriter& out;
  BlockTable table;
  const std::vector<int64_t> sizes;
  // Per file, the earlier file with the same size and digest when listed,
  // if the copy fits the plan, or -1; and the last file that may copy it,
  // or -1.
  std::vector<int> candidates;
  std::vector<int> lastCandidate;
  // The bytes read for each file that may be copied, kept until its last
  // candidate is taken: a copy is made only of bytes that are the same
  // when compressed, whatever they were when listed, and comparing them
  // asks for no second digest of either file.
  std::vector<std::unique_ptr<Array<char>>> kept;
  CopyPlan plan;
  std::vector<uint32_t> fileCrcs;
  // Per file, whether its CRC is known from its bytes already, as a
  // recompressed file's is: its pieces are of its stored bytes.
  std::vector<char> crcKnown;
  const int64_t recompressUpTo;
  deflate::PackLimits packLimits;
  // Files packed ahead on threads of their own where several are asked
  // for, else packed as they come; the bytes and files held ahead at most.
  std::unique_ptr<PackAhead> packer;
  int64_t packWindow = 0;
  size_t packJobs = 0;
  uint64_t streams = 0, deflateBytes = 0, inflatedBytes = 0;
  int next = 0;        // the file add() takes
  int planned = 0;     // blocks, should every candidate be a copy
  size_t used = 0;     // blocks that took bytes
  size_t filling = 0;  // the block taking bytes
  size_t written = 0;  // blocks in the archive
  size_t window = 1;   // blocks held at most, from the first not written
  int64_t copiedBytes = 0;
  bool pipelined = false;  // each block's models on a thread of their own
  bool done = false;

  void code(int k);
  void writeFinished(bool all);
  // Stores the next file as a copy of its candidate if its bytes are the
  // candidate's; false, with nothing changed, otherwise.
  bool addCopy(Source& data, int64_t size, int file);
  // Puts size bytes of data, as file's, into the blocks; keep, if any,
  // takes a copy of them.
  void fill(Source& data, int64_t size, int file, Array<char>* keep);
  // Puts a file searched for deflate streams into the blocks.
  void place(PackJob& job);
  // Places the files packed ahead that are done, in order, waiting for the
  // oldest while too much is held; with all, every one.
  void placePacked(bool all);

 public:
  // The files in blocks of options.blockSize bytes, written to archive;
  // at most options.run.threads blocks code at once.
  BlockWriter(MemoryAccount& mem, Events& events, const BlockWriterOptions& options, ByteWriter& archive);
  ~BlockWriter() { stop(); }
  // Takes the next file's bytes (size of them) from data.
  void add(Source& data, int64_t size);
  // Writes every block left and the table; returns each file's CRC-32.
  std::vector<uint32_t> finish();
  // The blocks: as planned until finish, then as written.
  int count() const { return done ? int(table.blocks.size()) : planned; }
  int copies() const { return int(table.copies.size()); }
  int64_t bytesCopied() const { return copiedBytes; }
  // The deflate streams stored as what they hold so far, their bytes as
  // they were and inflated.
  uint64_t deflateStreams() const { return streams; }
  uint64_t deflateStreamBytes() const { return deflateBytes; }
  uint64_t deflateInflatedBytes() const { return inflatedBytes; }
};

class BlockReader : public BlockRun {
  Source& archive;
  const std::string name;
  BlockTable table;
  std::vector<int64_t> codedAt;
  // Each file's pieces as (block, piece) pairs.
  std::vector<std::vector<std::pair<int, int>>> filePieces;
  // Per file, the file it copies or -1; and the bytes of copied files, kept
  // from when they are taken until their last copy is, or why they could
  // not be.
  std::vector<int> copyOf;
  struct Kept {
    std::unique_ptr<Array<char>> bytes;
    uint32_t crc = 0;
    std::string damage;
    int copiesLeft = 0;
  };
  std::vector<Kept> kept;
  const std::vector<std::string> names;
  const std::vector<int64_t> sizes;
  // Per file, its bytes in the blocks and deflate streams where it is
  // stored recompressed, or -1 and 0.
  std::vector<int64_t> storedOf;
  std::vector<uint32_t> streamsOf;
  std::vector<int> specialOf;  // per file, its place in table.specials, or -1
  std::vector<int> piecesLeft;  // per block, pieces not taken yet
  size_t submitted = 0;
  size_t released = 0;  // blocks before this one taken and freed
  size_t window = 1;

  void decode(int k);
  // Starts the pool on the first entry taken, so that a listing decodes
  // nothing.
  void submitAhead();

 public:
  // Reads the table of archive; throws Error when it does not check.
  BlockReader(MemoryAccount& mem, Events& events, const BlockReaderOptions& options, Source& archive);
  ~BlockReader() { stop(); }
  int64_t blockSize() const { return table.blockSize; }
  // The file that file is a copy of, or -1.
  int copyOfFile(int file) const { return copyOf[size_t(file)]; }
  // The deflate streams file is stored with as what they hold, or 0.
  uint32_t deflateStreams(int file) const { return streamsOf[size_t(file)]; }
  // What file is, its special entry (null for a regular file), its owner
  // (null for none).
  const Special* special(int file) const {
    return specialOf[size_t(file)] >= 0 ? &table.specials[size_t(specialOf[size_t(file)])] : nullptr;
  }
  const Owner* owner(int file) const {
    return table.ownerOf.empty() || table.ownerOf[size_t(file)] == 0
               ? nullptr
               : &table.owners[size_t(table.ownerOf[size_t(file)] - 1)];
  }
  // Hands file's bytes, piece by piece, to take(p, n) and returns their
  // CRC-32. Throws Error (damaged) naming the first damaged block the file
  // lies in, once every piece of the file has been passed.
  uint32_t read(int file, const std::function<void(const char*, size_t)>& take);
};

}  // namespace vemrik
