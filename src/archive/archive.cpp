// SPDX-License-Identifier: GPL-3.0-or-later
// The archive writer and reader: the header text, the list of files and the
// run's one engine, over the per-file loop; and the one-call forms that do a
// whole run in memory.
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <system_error>
#include <utility>

#include "archive/blocks.h"
#include "archive/crc32.h"
#include "archive/engine.h"
#include "archive/filecoder.h"
#include "archive/header.h"
#include "archive/order.h"
#include "archive/sha256.h"
#include "archive/trailer.h"
#include "archive/version_reader.h"
#include "archive/versions.h"
#include "core/account.h"
#include "core/bytes.h"
#include "core/endian.h"
#include "core/primitives.h"
#include "core/levels.h"
#include "transform/frames.h"
#include "vemrik/testing.h"
#include "vemrik/vemrik.h"

namespace vemrik {

const char* version() { return VEMRIK_VERSION; }

namespace {

// From this many bytes of data a run's hashed tables get touched all over
// anyway, so large pages cost no resident memory and save translations;
// below it, small pages keep a short run's resident set small.
constexpr int64_t largePagesFrom = 64 * 1024;

[[noreturn]] void usage(const char* what) { throw Error(ErrorKind::usage, what); }

// The options as this build knows them. Every member so far has been in
// them from the first build that set structSize; members added later are
// read only from callers whose structSize holds them.
template <class Options>
const Options& knownOptions(const Options& o) {
  if (o.structSize != sizeof(Options)) usage("the options come from a build of another version of vemrik");
  return o;
}

// A build of the version before knew the writer's options up to the
// order: the members after it take their defaults.
WriterOptions knownOptions(const WriterOptions& o) {
  constexpr size_t before = offsetof(WriterOptions, recompressUpTo);
  if (o.structSize != before) return knownOptions<WriterOptions>(o);
  WriterOptions known;
  std::memcpy(static_cast<void*>(&known), &o, before);
  known.structSize = sizeof(WriterOptions);
  return known;
}

// Runs body; a file's own trouble (an io error that is not the system's,
// such as a file that shrank) then names the file by its label.
template <class F>
auto namingFile(const char* label, F body) {
  try {
    return body();
  } catch (const Error& e) {
    if (e.systemCode() != 0 || e.kind() != ErrorKind::io) throw;
    throw Error(e.kind(), std::string(label) + ": " + e.what());
  }
}

// A level outside 0-9 is taken as the nearest.
const LevelSizes& sizesAt(int level) { return levelSizes[size_t(level < 0 ? 0 : level > 9 ? 9 : level)]; }

}  // namespace

// A gzip file's size inflated, from the size its last member keeps in its
// last 4 bytes, for one member the whole file's; the size of any other.
// It only plans the block threads: a wrong guess costs no more than time.
int64_t expectedInBlocks(Source& contents, int64_t size) {
  unsigned char head[3], tail[4];
  if (size < 18 || contents.readAt(0, head, 3) != 3 || head[0] != 0x1f || head[1] != 0x8b || head[2] != 8 ||
      contents.readAt(size - 4, tail, 4) != 4)
    return size;
  const int64_t inflated = int64_t(load32LE(tail));
  return inflated > size ? inflated : size;
}

int64_t defaultBlockSize(int level) { return sizesAt(level).archiveBlock; }

int64_t defaultBlockSize(int level, int64_t inputBytes) {
  // Eight blocks keep the processors of a common machine busy; cutting a
  // larger input finer costs ratio and, per block, the time its tables take
  // to fill (doc/performance.md, "Block sizes").
  constexpr int64_t blocksWanted = 8;
  const LevelSizes& z = sizesAt(level);
  int64_t size = z.archiveBlock;
  while (size / 2 >= z.archiveBlockLeast && inputBytes < blocksWanted * size) size /= 2;
  return size;
}

int64_t blockMemory(int level, int64_t blockSize) { return (sizesAt(level).engineMiB << 20) + 3 * blockSize; }

Error Error::system(std::string file, int code) {
  Error e(ErrorKind::io, file + ": " + std::system_category().message(code));
  e.file_ = std::move(file);
  e.code_ = code;
  return e;
}

size_t BufferSource::readAt(int64_t offset, void* p, size_t n) {
  if (offset < 0 || uint64_t(offset) >= n_) return 0;
  // Compares n with what is left rather than adding it to offset, which could overflow. Of 10
  // bytes, a read of 5 at offset 8 gives 2.
  const size_t got = n < n_ - size_t(offset) ? n : n_ - size_t(offset);
  std::memcpy(p, p_ + offset, got);
  return got;
}

// Seeks before each read, so callers may ask for offsets in any order, but the stream's one
// position means that two threads must not read at once. A short count at the end of the file is a
// normal result; only a stream error throws.
size_t StdioSource::readAt(int64_t offset, void* p, size_t n) {
  if (fseeko(f_, off_t(offset), SEEK_SET) != 0) throw Error::system(name_, errno);
  const size_t got = fread(p, 1, n, f_);
  if (got < n && ferror(f_)) throw Error::system(name_, errno);
  return got;
}

// Leaves the stream at its end, which does not matter to readAt since it seeks first.
int64_t StdioSource::size() {
  if (fseeko(f_, 0, SEEK_END) != 0) throw Error::system(name_, errno);
  const off_t end = ftello(f_);
  if (end < 0) throw Error::system(name_, errno);
  return int64_t(end);
}

void StdioSink::write(const void* p, size_t n) {
  if (n && fwrite(p, 1, n, f_) != n) throw Error::system(name_, errno);
}

// The header and the list of labels live in counted texts, as the memory
// figure has always counted them; header holds each file's line in the
// order listed, labels each file's label and a LF.
struct ArchiveWriter::Impl {
  MemoryAccount& mem;
  Events& events;
  const WriterOptions options;
  int64_t blockSize = 0;  // once started: a block archive's, resolved
  const MixerKernel* kernel = &bestMixerKernel();  // every mixer's
  String header, labels;
  Array<int> lineAt;  // where each file's line starts in header
  Array<Sketch> sketches;
  // Per file as listed, about its bytes in a block archive's blocks.
  std::vector<int64_t> expected;
  Array<int> order;  // the file listed at each place of the archive
  Array<char*> label;  // in archive order, as fsize
  Array<long> fsize;
  std::optional<LineReader> lines;
  int files = 0;
  int next = 0;
  std::optional<ByteWriter> out;
  std::unique_ptr<Compressor> en;
  std::unique_ptr<BlockWriter> blocks;  // a block archive's, instead of en
  uint32_t headerCrc = 0;
  std::vector<FileCheck> checks;
  // Per file as listed: what it is (its file the listing's index, as is a
  // hard link's first), and its owner's place in owners plus 1, or 0.
  std::vector<Special> kinds;
  std::vector<Owner> owners;
  std::vector<int> ownerOf;

  Impl(MemoryAccount& account, Events& ev, const WriterOptions& o)
      : mem(account),
        events(ev),
        options(knownOptions(o)),
        header(account),
        labels(account),
        lineAt(account),
        sketches(account),
        order(account),
        label(account, 1),
        fsize(account, 1) {}
};

ArchiveWriter::ArchiveWriter(MemoryAccount& mem, Events& events, const WriterOptions& options)
    : impl_(new Impl(mem, events, options)) {
  // Checked as known: a caller's build may not have every member.
  const WriterOptions& o = impl_->options;
  if (o.level < 0 || o.level > 9) usage("the level is 0 to 9");
  if (o.threads < 1) usage("the thread count is 1 or more");
  if (o.blockSize && o.blockSize != blocksForInput &&
      (o.blockSize < minBlockSize || o.blockSize > maxBlockSize))
    usage("the block size is 0, blocksForInput, or 1 KiB to 1 GiB");
  if (o.recompressUpTo < 0) usage("recompressUpTo is 0 or more");
}
ArchiveWriter::~ArchiveWriter() = default;

int ArchiveWriter::files() const { return impl_->files; }

Refusal ArchiveWriter::add(const char* storedName, int64_t size, const char* label, Source* contents) {
  Impl& w = *impl_;
  if (w.out) usage("files are listed before the archive starts");
  if (!label) label = storedName;
  if (size >= 0x80000000LL) return Refusal::tooLarge;
  if (size < 0) usage("a size is 0 or more");
  if (std::strpbrk(label, "\t\r\n\x1a") || std::strpbrk(storedName, "\t\r\n\x1a")) return Refusal::badName;
  // The contents serve the order and a block archive's copies only.
  Sketch sketch;
  if (contents && (w.options.order == FileOrder::forRatio || w.options.blockSize)) {
    namingFile(label, [&] { sketch = sketchOf(*contents); });
  }
  w.sketches.push_back(sketch);
  w.expected.push_back(contents && w.options.blockSize && size <= w.options.recompressUpTo
                           ? namingFile(label, [&] { return expectedInBlocks(*contents, size); })
                           : size);
  w.lineAt.push_back(w.header.size() - 1);
  char blk[24];
  snprintf(blk, sizeof blk, "%ld\t", long(size));
  w.header += blk;
  w.header += storedName;
  w.header += "\r\n";
  w.labels += label;
  w.labels += "\n";
  w.kinds.push_back({w.files, EntryKind::file, std::string(), -1});
  w.ownerOf.push_back(0);
  ++w.files;
  return Refusal::none;
}

namespace {

// Lists an entry without bytes of the kind given in a block archive.
Refusal addSpecial(ArchiveWriter& writer, const WriterOptions& options, std::vector<Special>& kinds,
                   const char* storedName, const char* label, EntryKind kind, std::string target, int first) {
  if (!options.blockSize) usage("only a block archive keeps links and directories");
  const Refusal refusal = writer.add(storedName, 0, label);
  if (refusal == Refusal::none) kinds.back() = {int(kinds.size()) - 1, kind, std::move(target), first};
  return refusal;
}

}  // namespace

Refusal ArchiveWriter::addSymbolicLink(const char* storedName, const char* target, const char* label) {
  if (!*target) usage("a symbolic link has a target");
  return addSpecial(*this, impl_->options, impl_->kinds, storedName, label, EntryKind::symbolicLink, target, -1);
}

Refusal ArchiveWriter::addDirectory(const char* storedName, const char* label) {
  return addSpecial(*this, impl_->options, impl_->kinds, storedName, label, EntryKind::directory, std::string(), -1);
}

Refusal ArchiveWriter::addHardLink(const char* storedName, int first, const char* label) {
  Impl& w = *impl_;
  if (first < 0 || first >= w.files || w.kinds[size_t(first)].kind != EntryKind::file)
    usage("a hard link links to a regular file listed before");
  return addSpecial(*this, w.options, w.kinds, storedName, label, EntryKind::hardLink, std::string(), first);
}

void ArchiveWriter::setOwner(int file, const Owner& owner) {
  Impl& w = *impl_;
  if (w.out) usage("owners are set before the archive starts");
  if (!w.options.blockSize) usage("only a block archive keeps owners");
  if (file < 0 || file >= w.files) usage("no such file");
  // Files mostly share a few owners, each listed once.
  size_t i = 0;
  while (i < w.owners.size() && !sameOwner(w.owners[i], owner)) ++i;
  if (i == w.owners.size()) w.owners.push_back(owner);
  w.ownerOf[size_t(file)] = int(i) + 1;
}

void ArchiveWriter::start(Sink& sink) {
  Impl& w = *impl_;
  if (w.out) usage("the archive was started already");
  // Each file's line and label, as listed; labels become strings of their own.
  std::vector<const char*> lines, names;
  std::vector<char*> labelOf;
  std::vector<int64_t> sizes;
  char* name = w.labels.data();
  for (int i = 0; i < w.files; ++i) {
    const char* line = w.header.c_str() + w.lineAt[i];
    lines.push_back(line);
    names.push_back(strchr(line, '\t') + 1);
    sizes.push_back(atol(line));
    labelOf.push_back(name);
    name = strchr(name, '\n');
    *name++ = 0;
  }
  std::vector<int> order(size_t(w.files));
  for (int i = 0; i < w.files; ++i) order[size_t(i)] = i;
  if (w.options.order == FileOrder::forRatio)
    order = orderForRatio(names, sizes, std::vector<Sketch>(w.sketches.data(), w.sketches.data() + w.files));
  // Each hard link right after the file it links to (and the links before
  // it), so that extraction has made that file when it comes.
  {
    std::vector<std::vector<int>> linksTo(size_t(w.files));
    for (const Special& e : w.kinds)
      if (e.kind == EntryKind::hardLink) linksTo[size_t(e.first)].push_back(e.file);
    std::vector<int> linked;
    for (int i : order) {
      if (w.kinds[size_t(i)].kind == EntryKind::hardLink) continue;
      linked.push_back(i);
      linked.insert(linked.end(), linksTo[size_t(i)].begin(), linksTo[size_t(i)].end());
    }
    order.swap(linked);
  }
  char first[24];
  snprintf(first, sizeof first, "%s%d%s\r\n", w.options.blockSize ? blockMagic : headerMagic, w.options.level,
           checksumMarker);
  std::string text = first;
  for (int i : order) text.append(lines[size_t(i)], strchr(lines[size_t(i)], '\n') + 1);
  text += '\x1a';
  Crc32 crc;
  crc.add(text.data(), text.size());
  w.headerCrc = crc.value();
  w.out.emplace(sink);
  w.out->write(text.data(), text.size());
  w.out->flush();

  // The sizes are read back from the header as written.
  w.order.resize(w.files);
  w.label.resize(w.files);
  w.fsize.resize(w.files);
  BufferSource written(text);
  ByteReader reader(written, 0);
  w.lines.emplace(w.mem);
  w.lines->next(reader);
  for (int k = 0; k < w.files; ++k) {
    const char* line = w.lines->next(reader);
    w.fsize[k] = line ? atol(line) : 0;
    w.order[k] = order[size_t(k)];
    w.label[k] = labelOf[size_t(order[size_t(k)])];
  }
  detail::AccountKeeper::setLargePages(w.mem, inputBytes() >= largePagesFrom);
  w.blockSize = w.options.blockSize == blocksForInput ? defaultBlockSize(w.options.level, inputBytes()) : w.options.blockSize;
  if (w.blockSize) {
    BlockWriterOptions o;
    o.run = {w.options.level, w.kernel, w.options.threads, w.options.memory};
    o.blockSize = w.blockSize;
    o.recompressUpTo = w.options.recompressUpTo;
    o.sizes.assign(w.fsize.data(), w.fsize.data() + w.files);
    // Each file's candidate to copy: the first before it in the archive
    // with its size and digest when listed.
    o.candidates.assign(size_t(w.files), -1);
    for (int k = 0; k < w.files; ++k) o.expected.push_back(w.expected[size_t(w.order[k])]);
    std::map<std::pair<int64_t, Digest>, int> firstOf;
    for (int k = 0; k < w.files; ++k) {
      const Sketch& s = w.sketches[w.order[k]];
      if (!s.read || o.sizes[size_t(k)] == 0) continue;
      const auto seen = firstOf.emplace(std::make_pair(o.sizes[size_t(k)], s.digest), k);
      if (!seen.second) o.candidates[size_t(k)] = seen.first->second;
    }
    // What is no regular file, and the owners, by place in the archive.
    std::vector<int> placeOf(size_t(w.files));
    for (int k = 0; k < w.files; ++k) placeOf[size_t(w.order[k])] = k;
    for (int k = 0; k < w.files; ++k) {
      Special e = w.kinds[size_t(w.order[k])];
      if (e.kind == EntryKind::file) continue;
      e.file = k;
      if (e.first >= 0) e.first = placeOf[size_t(e.first)];
      o.specials.push_back(std::move(e));
    }
    if (!w.owners.empty()) {
      o.owners = w.owners;
      for (int k = 0; k < w.files; ++k) o.ownerOf.push_back(w.ownerOf[size_t(w.order[k])]);
    }
    w.blocks.reset(new BlockWriter(w.mem, w.events, o, *w.out));
  } else {
    w.en.reset(new Compressor(w.mem, w.events, w.options.level, w.options.threads, *w.kernel, *w.out));
  }
}

// Tells the caller which listed file to open for place k, since start may have reordered them.
// Calls to compressNext must supply the contents in this order.
int ArchiveWriter::listedAt(int k) const {
  const Impl& w = *impl_;
  if (!w.lines || k < 0 || k >= w.files) usage("no such place in the archive");
  return w.order[k];
}

int ArchiveWriter::copies() const { return impl_->blocks ? impl_->blocks->copies() : 0; }
int64_t ArchiveWriter::copiedBytes() const { return impl_->blocks ? impl_->blocks->bytesCopied() : 0; }

int64_t ArchiveWriter::deflateStreams() const { return impl_->blocks ? int64_t(impl_->blocks->deflateStreams()) : 0; }
int64_t ArchiveWriter::deflateBytes() const { return impl_->blocks ? int64_t(impl_->blocks->deflateStreamBytes()) : 0; }
int64_t ArchiveWriter::inflatedBytes() const {
  return impl_->blocks ? int64_t(impl_->blocks->deflateInflatedBytes()) : 0;
}

std::vector<uint32_t> ArchiveWriter::checksums() const {
  std::vector<uint32_t> crcs;
  for (const FileCheck& c : impl_->checks) crcs.push_back(c.crc);
  return crcs;
}

int ArchiveWriter::blocks() const { return impl_->blocks ? impl_->blocks->count() : 0; }
int64_t ArchiveWriter::blockSize() const { return impl_->blockSize; }
int ArchiveWriter::blockThreads() const { return impl_->blocks ? impl_->blocks->threadCount() : 0; }

int64_t ArchiveWriter::compressNext(Source& data, const Attributes& attributes) {
  Impl& w = *impl_;
  if (!w.lines || w.next >= w.files) usage("no file left to compress");
  const int64_t start = w.out->count();
  const int i = w.next++;
  namingFile(w.label[i], [&] {
    const int64_t size = data.size();
    if (size != w.fsize[i])
      throw Error(ErrorKind::io, size < w.fsize[i] ? "the file became shorter while it was being compressed"
                                                   : "the file became longer while it was being compressed");
    if (w.blocks) {
      w.blocks->add(data, w.fsize[i]);
      w.checks.push_back(checkOf(attributes));
    } else {
      w.checks.push_back(compressFile(*w.en, w.mem, w.events, w.options.level, data, w.fsize[i], attributes));
    }
  });
  return w.out->count() - start;
}

int64_t ArchiveWriter::inputBytes() const {
  const Impl& w = *impl_;
  int64_t total = 0;
  for (int i = 0; i < w.fsize.size(); ++i) total += w.fsize[i];
  return total;
}

// Ends the coded data first, since the trailer must follow it and, in a block archive, needs the
// checksums that are known only when the last block is done. Returns the length of the whole
// archive, header included.
int64_t ArchiveWriter::finish() {
  Impl& w = *impl_;
  if (!w.lines) usage("the archive was not started");
  if (w.next < w.files) usage("not every listed file was compressed");
  if (w.blocks) {
    const std::vector<uint32_t> crcs = w.blocks->finish();
    for (size_t i = 0; i < crcs.size(); ++i) w.checks[i].crc = crcs[i];
  } else {
    w.en->flush();
  }
  writeTrailer(*w.out, w.headerCrc, w.checks);
  w.out->flush();
  return w.out->count();
}

// The header is read into names and parsed in place: fname points into it.
struct ArchiveReader::Impl {
  MemoryAccount& mem;
  Source& archive;
  Events& events;
  const ReaderOptions options;
  const MixerKernel* kernel = &bestMixerKernel();  // every mixer's
  // The writer's header text has its twin here, empty, as it always had: the
  // memory figure counts its one byte.
  String header;
  String names;
  Array<char*> fname;
  Array<long> fsize;
  std::optional<LineReader> lines;
  std::optional<ByteReader> in;
  int level = 5;
  int files = 0;
  // What follows the level digit on the first line: empty in the plain
  // format, the checksum marker in archives that carry checksums.
  std::string marker;
  bool parsed = false;
  int next = 0;
  std::vector<Entry> entries;
  Trailer trailer;
  std::unique_ptr<Decompressor> en;
  bool blocked = false;  // a block archive, read by blocks instead of en
  std::unique_ptr<BlockReader> blocks;
  // An archive that grows by updates, read by versions instead of blocks;
  // and the version asked for (0: the last).
  std::unique_ptr<VersionReader> versions;
  int version = 0;
  bool interrupted = false;
  ArchiveEnd found;  // where a block archive's last complete version ends
  bool updating = false;  // read for an update, which takes the digests
  std::vector<VersionInfo> single;  // the one version of any other archive
  SegmentReader reader{true};

  Impl(MemoryAccount& account, Source& source, Events& ev, const ReaderOptions& o)
      : mem(account),
        archive(source),
        events(ev),
        options(knownOptions(o)),
        header(account),
        names(account),
        fname(account, 1),
        fsize(account, 1) {}

  std::string named(const char* what) const { return options.name + ": " + what; }
  void checkEntry(int entry) const {
    if (!parsed || entry < 0 || entry >= files) usage("no such entry");
  }
  // The entry's special entry, or null for a regular file.
  const Special* special(int entry) const {
    checkEntry(entry);
    return blocks ? blocks->special(entry) : nullptr;
  }
  // Takes the versions of an archive that has them, and the version asked
  // for of them.
  void openVersions();
  void takeVersion();
  [[noreturn]] void fail(ErrorKind kind, const char* what) const { throw Error(kind, named(what)); }

  long take() {
    if (!parsed) usage("the entries were not read");
    if (next >= files) usage("no entry left in the archive");
    if (versions) return long(entries[size_t(next++)].size);
    return fsize[next++];
  }

  // The entry just decoded gave bytes with checksum crc.
  void check(uint32_t crc) {
    if (trailer.status == Trailer::valid && crc != trailer.files[size_t(next - 1)].crc)
      throw Error(ErrorKind::damaged, "archive damaged at this file: its checksum does not match");
  }
};

// Reads only the header: it tells the two formats apart by their magic, takes the level and counts
// the lines up to the end mark. Names, sizes and the trailer wait for entries.
ArchiveReader::ArchiveReader(MemoryAccount& mem, Source& archive, Events& events, const ReaderOptions& options)
    : impl_(new Impl(mem, archive, events, options)) {
  Impl& r = *impl_;
  r.in.emplace(archive, 0);
  r.lines.emplace(mem);
  const char* first = r.lines->next(*r.in);
  r.blocked = first && strncmp(first, blockMagic, headerMagicLength) == 0;
  if (!first || (!r.blocked && strncmp(first, headerMagic, headerMagicLength) != 0)) {
    // A first line cut before its end is a cut archive if what is left of it
    // starts as a magic does.
    const char* left = r.lines->partial();
    // Compares no more than what was read: a file cut after three bytes counts as truncated if
    // those three begin either magic.
    const size_t n = strlen(left) < size_t(headerMagicLength) ? strlen(left) : size_t(headerMagicLength);
    if (!first && !r.lines->endMarkSeen() && n > 0 &&
        (strncmp(left, headerMagic, n) == 0 || strncmp(left, blockMagic, n) == 0))
      r.fail(ErrorKind::truncated, "archive is truncated");
    r.fail(ErrorKind::damaged, "not a vemrik file");
  }
  const char digit = first[headerMagicLength];
  // The digit '7' gives 7. A line that ends right after the magic gives a negative number and so
  // takes the fallback to level 5 below.
  r.level = digit - '0';
  // Without a digit there is nothing after it, and stepping past the terminating null would read
  // beyond the line.
  if (digit) r.marker = first + headerMagicLength + 1;
  if (r.level < 0 || r.level > 9) {
    r.level = 5;
    events.note((r.named("the level is not a digit 0-9, so level 5 is taken") + "\n").c_str());
  }
  while (r.lines->next(*r.in)) ++r.files;
  if (!r.lines->endMarkSeen()) r.fail(ErrorKind::truncated, "archive is truncated");
}

ArchiveReader::~ArchiveReader() = default;
int ArchiveReader::level() const { return impl_->level; }
int ArchiveReader::files() const { return impl_->files; }

const std::vector<Entry>& ArchiveReader::entries() {
  Impl& r = *impl_;
  if (r.parsed) return r.entries;
  const long headerLength = long(r.in->offset());
  long fileSize = long(r.archive.size());
  if (r.blocked) {
    // Where a block archive ends: after its last update's commit, or at its
    // trailer, with bytes of an update cut off after either.
    BaseArchive base;
    base.headerEnd = headerLength;
    base.files = r.files;
    std::vector<char> text(static_cast<size_t>(headerLength));
    Crc32 crc;
    crc.add(text.data(), r.archive.readAt(0, text.data(), text.size()));
    base.headerCrc = crc.value();
    r.found = findArchiveEnd(r.archive, base, r.options.name);
    r.interrupted = r.found.interrupted;
    if (r.found.versioned) {
      r.openVersions();
      return r.entries;
    }
    fileSize = long(r.found.end);
  }
  r.trailer = readTrailer(r.archive, fileSize, headerLength, r.files, r.blocked || !r.marker.empty());
  switch (r.trailer.status) {
    case Trailer::none:
    case Trailer::valid:
      break;
    case Trailer::truncated:
      r.fail(ErrorKind::truncated, "archive is truncated");
    case Trailer::damaged:
      r.fail(ErrorKind::damaged, "archive damaged: its checksums do not match");
    case Trailer::appended:
      r.fail(ErrorKind::damaged, "archive damaged: data follows its end");
    case Trailer::newer:
      r.fail(ErrorKind::newer, "made by a newer version of vemrik");
  }
  r.names.resize(int(headerLength + 4));
  for (int i = 0; i < 4; ++i) r.names[int(headerLength) + i] = 0;
  const size_t got = r.archive.readAt(0, r.names.data(), size_t(headerLength));
  if (r.trailer.status == Trailer::valid) {
    Crc32 crc;
    crc.add(r.names.data(), got);
    if (got != size_t(headerLength) || crc.value() != r.trailer.headerCrc || long(r.trailer.files.size()) != r.files)
      r.fail(ErrorKind::damaged, "header damaged: its checksum does not match");
  }
  if ((r.blocked || !r.marker.empty()) && r.marker != checksumMarker)
    r.fail(ErrorKind::newer, "made by a newer version of vemrik");
  r.fname.resize(r.files);
  r.fsize.resize(r.files);
  char* p = r.names.data();
  const auto corrupted = [&](const char* at) {
    char text[40];
    snprintf(text, sizeof text, "header corrupted at %d", int(at - r.names.data()));
    r.fail(ErrorKind::damaged, text);
  };
  while (*p && *p != '\r') ++p;
  if (*p) ++p;
  for (int i = 0; i < r.files; ++i) {
    if (!*p) corrupted(p);
    char* sizeText = p + 1;
    r.fsize[i] = atol(sizeText);
    while (*p && *p != '\t') ++p;
    if (!*p) corrupted(p);
    // A size is decimal digits and nothing else.
    for (const char* d = sizeText; d < p; ++d)
      if (*d < '0' || *d > '9') corrupted(sizeText);
    if (p == sizeText) corrupted(sizeText);
    r.fname[i] = ++p;
    while (*p && *p != '\r') ++p;
    if (!*p) corrupted(p);
    *p++ = 0;
    if (r.fsize[i] < 0 || r.fsize[i] >= 0x80000000L) corrupted(sizeText);
  }
  const bool checked = r.trailer.status == Trailer::valid;
  for (int i = 0; i < r.files; ++i) {
    r.entries.push_back({r.fname[i], r.fsize[i], checked ? r.trailer.files[size_t(i)].attributes : Attributes()});
  }
  // The header was read up to and with its 0x1A, where the stream begins; a
  // trailer marks where it ends.
  r.in.emplace(r.archive, headerLength);
  int64_t total = 0;
  for (const Entry& e : r.entries) total += e.size;
  detail::AccountKeeper::setLargePages(r.mem, total >= largePagesFrom);
  if (r.blocked) {
    BlockReaderOptions o;
    o.run = {r.level, r.kernel, r.options.threads, r.options.memory};
    o.headerEnd = headerLength;
    o.tableEnd = r.trailer.start;
    for (const Entry& e : r.entries) {
      o.sizes.push_back(e.size);
      o.names.push_back(e.name);
    }
    o.name = r.options.name;
    try {
      r.blocks.reset(new BlockReader(r.mem, r.events, o, r.archive));
    } catch (const Error& e) {
      r.fail(e.kind(), e.what());
    }
    for (int i = 0; i < r.files; ++i) r.entries[size_t(i)].copyOf = r.blocks->copyOfFile(i);
  } else {
    r.en.reset(new Decompressor(r.mem, r.events, r.level, *r.kernel, *r.in, checked ? r.trailer.start - headerLength : -1));
  }
  if (r.version > 1) usage(r.named("the archive has one version").c_str());
  VersionInfo one;
  one.number = 1;
  one.files = r.files;
  for (const Entry& e : r.entries) one.bytes += e.size;
  one.added = one.bytes;
  one.coded = fileSize;
  r.single.assign(1, one);
  r.parsed = true;
  return r.entries;
}

void ArchiveReader::Impl::openVersions() {
  versions.reset(new VersionReader(mem, events, archive, found, options, updating));
  takeVersion();
}

void ArchiveReader::Impl::takeVersion() {
  versions->take(version);
  files = int(versions->entries().size());
  entries.clear();
  for (const VersionEntry& e : versions->entries()) entries.push_back({e.name, e.size, e.attributes});
  trailer.status = Trailer::valid;
  parsed = true;
}

const std::vector<VersionInfo>& ArchiveReader::versions() {
  Impl& r = *impl_;
  if (!r.parsed) {
    // The versions come with the entries, which then are of the one asked for.
    entries();
  }
  return r.versions ? r.versions->versions() : r.single;
}

void ArchiveReader::atVersion(int number) {
  Impl& r = *impl_;
  if (number < 0) usage("a version is 1 or more, or 0 for the last");
  if (r.parsed && r.next) usage("the version is chosen before any entry is taken");
  if (r.parsed && !r.versions && number > 1) usage(r.named("the archive has one version").c_str());
  r.version = number;
  if (r.parsed && r.versions) r.takeVersion();
}

bool ArchiveReader::interrupted() const { return impl_->interrupted; }

void ArchiveReader::checkEveryVersion() {
  Impl& r = *impl_;
  entries();
  if (r.next) usage("every version is checked instead of taking the entries");
  if (r.versions) {
    r.versions->checkEvery();
  } else {
    while (r.next < r.files) skip();
    close();
  }
  r.next = r.files;
}

uint32_t ArchiveReader::checksum(int entry) const {
  const Impl& r = *impl_;
  r.checkEntry(entry);
  if (r.versions) return r.versions->entries()[size_t(entry)].crc;
  return r.trailer.status == Trailer::valid ? r.trailer.files[size_t(entry)].crc : 0;
}

bool ArchiveReader::hasChecksums() const { return impl_->trailer.status == Trailer::valid; }
int ArchiveReader::blocks() const { return impl_->blocks ? impl_->blocks->count() : 0; }
int64_t ArchiveReader::blockSize() const { return impl_->blocks ? impl_->blocks->blockSize() : 0; }
int ArchiveReader::blockThreads() const { return impl_->blocks ? impl_->blocks->threadCount() : 0; }
int ArchiveReader::deflateStreams(int entry) const {
  const Impl& r = *impl_;
  r.checkEntry(entry);
  return r.blocks ? int(r.blocks->deflateStreams(entry)) : 0;
}

EntryKind ArchiveReader::kindOf(int entry) const {
  const Impl& r = *impl_;
  if (r.versions) {
    r.checkEntry(entry);
    return r.versions->entries()[size_t(entry)].kind;
  }
  const Special* e = r.special(entry);
  return e ? e->kind : EntryKind::file;
}

std::string ArchiveReader::linkTarget(int entry) const {
  const Impl& r = *impl_;
  if (r.versions) {
    r.checkEntry(entry);
    const VersionEntry& e = r.versions->entries()[size_t(entry)];
    return e.kind == EntryKind::symbolicLink ? e.target : std::string();
  }
  const Special* e = r.special(entry);
  return e ? e->target : std::string();
}

int ArchiveReader::hardLinkTo(int entry) const {
  const Impl& r = *impl_;
  if (r.versions) {
    r.checkEntry(entry);
    return r.versions->linkedFile(entry);
  }
  const Special* e = r.special(entry);
  return e ? e->first : -1;
}

bool ArchiveReader::owner(int entry, Owner* owner) const {
  const Impl& r = *impl_;
  r.checkEntry(entry);
  if (r.versions) {
    const VersionEntry& e = r.versions->entries()[size_t(entry)];
    if (e.owner >= 0 && owner) *owner = e.ownerValue;
    return e.owner >= 0;
  }
  const Owner* o = r.blocks ? r.blocks->owner(entry) : nullptr;
  if (o && owner) *owner = *o;
  return o != nullptr;
}

void ArchiveReader::extract(Sink& out) {
  Impl& r = *impl_;
  const long size = r.take();
  if (r.versions)
    r.versions->read(r.next - 1, [&](const char* p, size_t n) { out.write(p, n); });
  else if (r.blocks)
    r.check(r.blocks->read(r.next - 1, [&](const char* p, size_t n) { out.write(p, n); }));
  else
    r.check(extractData(*r.en, r.reader, r.events, size, out));
}

Comparison ArchiveReader::compare(Source& existing) {
  Impl& r = *impl_;
  const long size = r.take();
  Comparison result = Comparison::identical;
  if (r.blocks || r.versions) {
    Comparer comparer(existing, r.events);
    const auto take = [&](const char* p, size_t n) {
      for (size_t i = 0; i < n; ++i) comparer.next(p[i] & 255);
    };
    if (r.versions)
      r.versions->read(r.next - 1, take);
    else
      r.check(r.blocks->read(r.next - 1, take));
    return comparer.result();
  }
  r.check(compareData(*r.en, r.reader, r.events, size, existing, &result));
  return result;
}

void ArchiveReader::skip() {
  Impl& r = *impl_;
  const long size = r.take();
  if (r.versions)
    r.versions->read(r.next - 1, [](const char*, size_t) {});
  else if (r.blocks)
    r.check(r.blocks->read(r.next - 1, [](const char*, size_t) {}));
  else
    r.check(skipData(*r.en, r.reader, r.events, size));
}

// Each block's end was checked as it decoded.
void ArchiveReader::close() {
  Impl& r = *impl_;
  // The end of the stream can be checked only when all entries were taken; a run that stopped
  // early is left unchecked.
  if (r.parsed && r.next == r.files && r.en) r.en->checkEnd(r.trailer.status == Trailer::valid, r.options.name);
}

namespace {

std::string compressWith(const std::vector<Buffer>& files, const WriterOptions& options, const std::string& kernel) {
  MemoryAccount mem;
  Events quiet;
  ArchiveWriter writer(mem, quiet, options);
  if (!kernel.empty()) testing::useKernel(writer, kernel);
  for (const Buffer& f : files) {
    BufferSource data(f.bytes);
    if (writer.add(f.name.c_str(), int64_t(f.bytes.size()), nullptr, &data) != Refusal::none)
      throw Error(ErrorKind::refusedName, f.name + ": cannot be stored (2 GiB or more, or a TAB, CR, LF or 0x1A in its name)");
  }
  std::string archive;
  StringSink out(archive);
  writer.start(out);
  for (int k = 0; k < writer.files(); ++k) {
    BufferSource data(files[size_t(writer.listedAt(k))].bytes);
    writer.compressNext(data);
  }
  writer.finish();
  return archive;
}

std::vector<Buffer> extractWith(const std::string& archive, const ReaderOptions& options, const std::string& kernel) {
  MemoryAccount mem;
  Events quiet;
  BufferSource in(archive);
  ArchiveReader reader(mem, in, quiet, options);
  if (!kernel.empty()) testing::useKernel(reader, kernel);
  std::vector<Buffer> files;
  for (const Entry& e : reader.entries()) {
    files.push_back({e.name, std::string()});
    StringSink out(files.back().bytes);
    reader.extract(out);
  }
  reader.close();
  return files;
}

}  // namespace

std::string compressBuffers(const std::vector<Buffer>& files, const WriterOptions& options) {
  return compressWith(files, options, std::string());
}

std::vector<Buffer> extractBuffers(const std::string& archive, const ReaderOptions& options) {
  return extractWith(archive, options, std::string());
}

// What an update needs of the reader of the archive it adds to: the
// versions it has, of a block archive only.
struct detail::Updating {
  static std::unique_ptr<VersionReader> versionsOf(ArchiveReader& reader) {
    ArchiveReader::Impl& r = *reader.impl_;
    if (!r.blocked)
      throw Error(ErrorKind::usage, r.named("a single-stream archive takes no versions; only a block archive (-B) does"));
    r.updating = true;
    reader.entries();
    std::unique_ptr<VersionReader> v = std::move(r.versions);
    if (!v) v.reset(new VersionReader(r.mem, r.events, r.archive, r.found, r.options, true));
    if (v->damagedAfter())
      throw Error(ErrorKind::damaged, r.named("archive damaged after its last complete version: it takes no more"));
    return v;
  }

  // About the bytes the file listed last will take in the blocks, where an
  // update knows them from what add was not given.
  static void expect(ArchiveWriter& writer, int64_t bytes) {
    ArchiveWriter::Impl& w = *writer.impl_;
    if (w.files > 0) w.expected.back() = bytes;
  }
};

std::unique_ptr<VersionReader> versionsOf(ArchiveReader& reader) { return detail::Updating::versionsOf(reader); }
void expectInBlocks(ArchiveWriter& writer, int64_t bytes) { detail::Updating::expect(writer, bytes); }

// What the test-only entry points reach inside the writer and the reader.
struct detail::Testing {
  static void useKernel(ArchiveWriter& writer, const std::string& kernel) {
    ArchiveWriter::Impl& w = *writer.impl_;
    if (w.out) usage("the kernel is chosen before the archive starts");
    w.kernel = &mixerKernelNamed(kernel);
  }
  static void useKernel(ArchiveReader& reader, const std::string& kernel) {
    ArchiveReader::Impl& r = *reader.impl_;
    if (r.parsed) usage("the kernel is chosen before the entries are read");
    r.kernel = &mixerKernelNamed(kernel);
  }
};

namespace testing {

void useKernel(ArchiveWriter& writer, const std::string& kernel) { detail::Testing::useKernel(writer, kernel); }
void useKernel(ArchiveReader& reader, const std::string& kernel) { detail::Testing::useKernel(reader, kernel); }

std::string compressBuffers(const std::vector<Buffer>& files, const WriterOptions& options, const std::string& kernel) {
  return compressWith(files, options, kernel);
}

std::vector<Buffer> extractBuffers(const std::string& archive, const ReaderOptions& options, const std::string& kernel) {
  return extractWith(archive, options, kernel);
}

}  // namespace testing

}  // namespace vemrik
