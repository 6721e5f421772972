// SPDX-License-Identifier: GPL-3.0-or-later
// vemrik: lossless context-mixing compression of files into one archive.
//
// An archive holds a text header (the level and one line per file with its
// size and stored name), the coded bytes of every file in header order, then
// the checksums of header and files. The coded bytes take one of two forms:
// - one stream (WriterOptions::blockSize 0): every file coded by the same
//   models one after the other, so that each file learns from those before
//   it; it is read in order, and no entry can be left out of the sequence.
// - blocks: the files' bytes cut into blocks of one size, each coded with
//   models of its own, so that several code or decode at once on threads of
//   their own; a table after them says where each lies, and a file
//   identical to an earlier one may be stored as a reference to it. Only a
//   block archive keeps symbolic links, directories, hard links and owners.
// Writing: list the files with ArchiveWriter::add, start the archive on a
// Sink, then compress the files one after the other in the archive's order
// (listedAt), each from its Source. Reading: open an archive's Source with
// ArchiveReader, read its entries, then extract, compare or skip each entry
// in order. compressBuffers and extractBuffers do all of it in memory.
//
// Every writer and reader is independent: two of them may run at the same
// time in different threads, and a run's archive does not depend on any run
// before it in the same process. Nothing here reads the environment or
// touches a path: include/vemrik/files.h has the file-system side.
//
// How the interface stays binary-compatible: the writer, the reader and the
// memory account keep their state behind a pointer, so they grow without
// changing their size; the option structs start with structSize, which a
// caller's build sets to the size it knows, and new members only ever come
// last, so that the library takes the defaults for members a caller's build
// did not have. Source, Sink and Events gain no virtual function, and Entry,
// Attributes and Buffer no member: what is new comes through new functions.
// A change that cannot keep to this raises the shared library's version.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

// What the shared library exports; everything else stays inside it.
#define VEMRIK_API __attribute__((visibility("default")))

namespace vemrik {

// The library's version, as "major.minor.patch".
VEMRIK_API const char* version();

// What went wrong, for callers that act on it.
enum class ErrorKind {
  usage,        // a call out of order or with a bad value
  io,           // reading or writing failed (systemCode() tells why)
  damaged,      // the archive's bytes are not what was written
  truncated,    // the archive ends before its end
  memory,       // out of memory
  refusedName,  // a name that cannot be stored or extracted
  newer,        // made by a newer version
};

// The one error type. what() is a sentence without console layout; the
// library's errors always have one. A system error also carries its code (systemCode(), else 0) and
// the file or operation it befell (file()), for callers that phrase it
// their own way.
class VEMRIK_API Error : public std::exception {
  ErrorKind kind_;
  std::string message_;
  std::string file_;
  int code_ = 0;

 public:
  Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  // The system error code for a file or operation: what() is "file: " and
  // the system's text for the code.
  static Error system(std::string file, int code);
  const char* what() const noexcept override { return message_.c_str(); }
  ErrorKind kind() const { return kind_; }
  const std::string& file() const { return file_; }
  int systemCode() const { return code_; }
};

namespace detail {
struct AccountKeeper;
struct Testing;
struct Updating;
}  // namespace detail

// The memory account of one run: every table, history and list of the run
// counts here, and the peak is the figure a run reports. It starts with the
// fixed numeric tables, which have always been part of the figure. Callers
// make one per run and read it; the run keeps it, from any of its threads.
class VEMRIK_API MemoryAccount {
  struct State;
  std::unique_ptr<State> state_;
  friend struct detail::AccountKeeper;

 public:
  MemoryAccount();
  ~MemoryAccount();
  MemoryAccount(const MemoryAccount&) = delete;
  MemoryAccount& operator=(const MemoryAccount&) = delete;
  int64_t inUse() const;
  int64_t peak() const;
  // Whether the run's large tables ask for large pages: faster to reach,
  // but resident as a whole, so only a run with enough data to touch them
  // all over does.
  bool largePages() const;
};

// Bytes to read: an archive, or a file to compress or to compare with.
// Implement it to read from anywhere; BufferSource reads memory and
// StdioSource a stdio stream.
class VEMRIK_API Source {
 public:
  virtual ~Source() = default;
  // Copies up to n bytes from offset on into p; fewer only where the bytes
  // end. Throws Error when they cannot be read.
  virtual size_t readAt(int64_t offset, void* p, size_t n) = 0;
  // How many bytes there are.
  virtual int64_t size() = 0;
};

// Where bytes go: an archive being written, or an entry being extracted.
class VEMRIK_API Sink {
 public:
  virtual ~Sink() = default;
  // Takes n bytes; throws Error when they cannot be written.
  virtual void write(const void* p, size_t n) = 0;
};

class VEMRIK_API BufferSource : public Source {
  const unsigned char* p_;
  size_t n_;

 public:
  // The bytes must stay as they are while the source is read.
  BufferSource(const void* p, size_t n) : p_(static_cast<const unsigned char*>(p)), n_(n) {}
  explicit BufferSource(const std::string& s) : BufferSource(s.data(), s.size()) {}
  // It reads the caller's bytes where they lie, so a temporary would be gone.
  explicit BufferSource(std::string&&) = delete;
  size_t readAt(int64_t offset, void* p, size_t n) override;
  int64_t size() override { return int64_t(n_); }
};

// Appends to a string.
class VEMRIK_API StringSink : public Sink {
  std::string& out_;

 public:
  explicit StringSink(std::string& out) : out_(out) {}
  void write(const void* p, size_t n) override { out_.append(static_cast<const char*>(p), n); }
};

// A stdio stream that can seek; name() is what errors call it.
class VEMRIK_API StdioSource : public Source {
  std::FILE* f_;
  std::string name_;

 public:
  StdioSource(std::FILE* f, std::string name) : f_(f), name_(std::move(name)) {}
  size_t readAt(int64_t offset, void* p, size_t n) override;
  int64_t size() override;
};

class VEMRIK_API StdioSink : public Sink {
  std::FILE* f_;
  std::string name_;

 public:
  StdioSink(std::FILE* f, std::string name) : f_(f), name_(std::move(name)) {}
  void write(const void* p, size_t n) override;
};

// What a run has to tell while it codes. The calls come from the coding
// thread, between bytes.
class VEMRIK_API Events {
 public:
  virtual ~Events() = default;
  // n bytes of the current file are done; called at every positive multiple
  // of 4096 (during compression n counts the segment stream, frames included).
  // In a block archive n counts the bytes of every file done so far, told
  // from the caller's thread now and then while it waits for blocks.
  virtual void progress(int64_t n) { (void)n; }
  // A remark to show as it is, such as a recognised image or a block that is
  // stored without its transform ("Transform fails at ..."). In a block
  // archive a block's remarks come in the order of the blocks.
  virtual void note(const char* text) { (void)text; }
};

// Why a file cannot be listed in an archive.
enum class Refusal {
  none,
  tooLarge,  // 2 GiB or more
  badName,   // holds a TAB, CR, LF or 0x1A byte, which the header cannot store
};

// A file's attributes, kept in the archive's checksums.
struct Attributes {
  uint32_t mode = 0;  // permission bits
  int64_t mtime = 0;  // modification time, seconds since 1970
  uint32_t mtimeNanos = 0;
};

// What an entry of a block archive is; entries of one stream, and those
// listed with add, are regular files. A symbolic link keeps its target, a
// hard link the earlier file it links to; neither, nor a directory, has
// bytes of its own (their size is 0).
enum class EntryKind { file, symbolicLink, directory, hardLink };

// Who owns an entry: numbers, and names where the system had them (else
// empty), so that a restore can take the names first.
struct Owner {
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::string user;
  std::string group;
};

// The order of the files in an archive: as listed, or chosen for ratio (by
// stored name, each file identical to an earlier one right after the first
// of them), which depends on the stored names and contents only.
enum class FileOrder { given, forRatio };

struct WriterOptions {
  uint32_t structSize = sizeof(WriterOptions);  // leave as it is (see the top)
  int level = 5;  // 0 stores, 1-9 compress with ever more memory and time
  // 2 or more: the models run on a thread of their own ahead of the coding;
  // in a block archive, the blocks coded at once (the archive is the same
  // for every count).
  int threads = 1;
  // 0: one coded stream. Otherwise a block archive: the files' bytes, in
  // order, cut into blocks of this many bytes (minBlockSize to
  // maxBlockSize) and a shorter last one, each
  // coded with models of its own, up to threads of them at once. Where the
  // blocks of a last round would be fewer than threads, they are in flight
  // from the start, as far as memory allows, and all the blocks take turns.
  // The archive depends on the files, the level and the block size only.
  // blocksForInput: blocks of defaultBlockSize(level, inputBytes()).
  int64_t blockSize = 0;
  // Bytes the blocks in flight may take together (see blockMemory), which
  // may leave fewer of them than threads, never none; 0: no limit.
  int64_t memory = 0;
  FileOrder order = FileOrder::given;
  // In a block archive, files of at most this many bytes have their
  // deflate streams (gzip members, zlib streams, zip entries, PNG image
  // data, PDF streams) stored as what they hold: the inflated bytes, which
  // the models predict, and what rebuilds each stream exactly. A file is
  // searched in memory, and a stream that inflates to more than 64 MiB,
  // or would bring the file's streams past 128 MiB inflated, is left as it
  // is. 0: every stream is left as it is.
  int64_t recompressUpTo = int64_t(64) << 20;
};

constexpr int64_t minBlockSize = 1024;
constexpr int64_t maxBlockSize = int64_t(1) << 30;
constexpr int64_t blocksForInput = -1;

// The block size of a block archive at a level when none is asked for: for
// an input of inputBytes, the level's own size halved while the input would
// fill fewer than eight blocks, down to a least size of the level (2 MiB at
// levels 0-6); it depends on the input's size, never on the processors, so
// the archive is the same on any machine. Without an input size, the
// level's own.
VEMRIK_API int64_t defaultBlockSize(int level);
VEMRIK_API int64_t defaultBlockSize(int level, int64_t inputBytes);
// About how much memory a block in flight takes: its models and history,
// and its plain and coded bytes.
VEMRIK_API int64_t blockMemory(int level, int64_t blockSize);

class VEMRIK_API ArchiveWriter {
  struct Impl;
  std::unique_ptr<Impl> impl_;
  friend struct detail::Testing;

 public:
  // Throws Error (usage) for options out of range or from a build of
  // another version.
  ArchiveWriter(MemoryAccount& mem, Events& events, const WriterOptions& options = WriterOptions());
  ~ArchiveWriter();

  // Lists a file of size bytes: storedName is what extraction will create
  // (relative, '/' between directories); label is how messages about the
  // file name it (its path, say), the stored name when null. With contents,
  // its bytes are read once now, for the order to know which files are
  // identical and for a block archive to store a file identical to an
  // earlier one as a reference to it; without, neither happens for this
  // file. Throws Error (io) when contents cannot be read.
  Refusal add(const char* storedName, int64_t size, const char* label = nullptr, Source* contents = nullptr);
  // In a block archive only (Error (usage) otherwise): lists a symbolic
  // link with its target text, a directory, or a hard link to the file
  // first (as numbered by add, a regular file listed before), each of size
  // 0: its compressNext takes an empty source. The archive keeps a hard
  // link after the file it links to, whatever the order.
  Refusal addSymbolicLink(const char* storedName, const char* target, const char* label = nullptr);
  Refusal addDirectory(const char* storedName, const char* label = nullptr);
  Refusal addHardLink(const char* storedName, int first, const char* label = nullptr);
  // In a block archive, before the start: the owner of file (as numbered by
  // add).
  void setOwner(int file, const Owner& owner);
  int files() const;
  // Once started: which file, as numbered by the calls of add from 0, the
  // archive holds k-th, that is, which one the k-th compressNext takes.
  int listedAt(int k) const;

  // Writes the header to out, which then takes the whole archive; it must
  // outlive the writer's use of it.
  void start(Sink& out);
  // Compresses the next listed file from data, which must hold exactly its
  // listed size of bytes; returns its coded size in bytes (in a block
  // archive, the bytes of the blocks written meanwhile). Throws Error (io),
  // naming the file by its label, when data holds more or fewer: a file
  // that changed size since it was listed is not what the header says.
  int64_t compressNext(Source& data, const Attributes& attributes = Attributes());
  // The sum of the listed files' sizes.
  int64_t inputBytes() const;
  // Ends the coded stream and writes the checksums; returns the archive's size.
  int64_t finish();
  // A block archive's blocks, once started, and how many code at once; 0
  // for one stream.
  int blocks() const;
  // Once started: the block size, as the options give it or made for the
  // input; 0 for one stream.
  int64_t blockSize() const;
  int blockThreads() const;
  // Once finished: the files a block archive stores as references to
  // identical earlier ones, and their bytes.
  int copies() const;
  int64_t copiedBytes() const;
  // Once finished: the deflate streams a block archive stores as what they
  // hold, their bytes as they were and inflated.
  int64_t deflateStreams() const;
  int64_t deflateBytes() const;
  int64_t inflatedBytes() const;
  // Once finished: each file's CRC-32, in the archive's order.
  std::vector<uint32_t> checksums() const;
};

// A block archive that grows by updates holds versions: each a complete
// list of entries whose data may lie in any version before it, so that
// data stored once (a whole file, or a fragment of one) costs a later
// version only its entry. Version 1 is the archive as ArchiveWriter made
// it, where it has entries, or the first update's.
struct VersionInfo {
  int number = 0;     // from 1
  int64_t date = 0;   // when it was made, seconds since 1970; 0: not kept
  int files = 0;      // its entries
  int64_t bytes = 0;  // its files' bytes
  int64_t added = 0;  // the bytes of data it stored anew, not found before
  int64_t coded = 0;  // the bytes it added to the archive
};

struct UpdateOptions {
  uint32_t structSize = sizeof(UpdateOptions);  // leave as it is (see the top)
  // How the new data is coded: level, threads, memory, block size
  // (blocksForInput: made for the new data) and recompressUpTo; order is
  // taken as forRatio.
  WriterOptions writer;
  // Read every file, even where its size and modification time match the
  // last version's entry of its name.
  bool readAll = false;
  // The new version's date, seconds since 1970: the library reads no clock.
  int64_t date = 0;
  // How errors name the archive.
  std::string name = "archive";
};

// Adds a version to a block archive: list the new version's entries as
// ArchiveWriter does, start on a Sink that appends to the archive, compress
// the files that need it, finish, make the bytes written durable (fsync),
// commit, and make that durable too. Until the commit's bytes are there,
// every reader takes the archive as its last complete version, so an
// update cut off at any point loses nothing that was there.
class VEMRIK_API ArchiveUpdater {
  struct Impl;
  std::unique_ptr<Impl> impl_;

 public:
  // Reads the versions of archive: a block archive, or no bytes at all for
  // a new one. An archive whose last update was cut off is taken at its
  // last complete version (interrupted() tells). Throws Error: damaged or
  // not a block archive (single-stream archives cannot be updated), or
  // made by a newer version.
  ArchiveUpdater(MemoryAccount& mem, Events& events, Source& archive, const UpdateOptions& options = UpdateOptions());
  ~ArchiveUpdater();
  const std::vector<VersionInfo>& versions() const;
  bool interrupted() const;
  // Where the new bytes go: the archive's size now, cut-off bytes included,
  // which stay unreferenced after it.
  int64_t appendAt() const;
  // The level of the archive's first data, or -1 for a new one.
  int archiveLevel() const;

  // Lists an entry of the new version. A file whose size and modification
  // time (seconds and nanoseconds) match the last version's regular file
  // of its stored name is taken as unchanged, and contents is not read;
  // otherwise (or with readAll) contents, which must then be given, is read
  // whole now and again by compressNext, and a file that changed meanwhile
  // fails the update. Refusals as ArchiveWriter's.
  Refusal add(const char* storedName, int64_t size, const Attributes& attributes, const char* label = nullptr,
              Source* contents = nullptr);
  Refusal addSymbolicLink(const char* storedName, const char* target, const Attributes& attributes,
                          const char* label = nullptr);
  Refusal addDirectory(const char* storedName, const Attributes& attributes, const char* label = nullptr);
  // A hard link to the regular file first, as numbered by the calls of add.
  Refusal addHardLink(const char* storedName, int first, const char* label = nullptr);
  void setOwner(int entry, const Owner& owner);
  int files() const;

  // Once listed: writes the new data's header to out, which takes every
  // byte appended; it must outlive the updater's use of it.
  void start(Sink& out);
  // Once started: how many files have new data to code, and which entry
  // (as numbered by the listing) the k-th call of compressNext takes.
  int toCompress() const;
  int compressedAt(int k) const;
  // Codes the new data of the next such file from data, its bytes as
  // listed; throws Error (io) where they are no longer what add read.
  int64_t compressNext(Source& data);
  // Writes the rest but the commit; returns the bytes appended so far.
  int64_t finish();
  // The commit: a small write that makes the new version count. Returns
  // the bytes appended in all.
  int64_t commit();

  // Once finished: the new version's figures.
  const VersionInfo& added() const;
  // Files taken as unchanged by size and time, and bytes found stored.
  int unchanged() const;
  int64_t reusedBytes() const;
};

struct Entry {
  std::string name;  // stored name
  int64_t size;
  // When the archive carries checksums: the file's permission bits and
  // modification time.
  Attributes attributes;
  // In a block archive, the earlier entry this one is a copy of, whose
  // bytes it takes; -1 otherwise.
  int copyOf = -1;
};

// The result of comparing an entry with a file.
enum class Comparison { identical, differ, fileIsLonger };

struct ReaderOptions {
  uint32_t structSize = sizeof(ReaderOptions);  // leave as it is (see the top)
  // How errors and notes name the archive ("name: archive is truncated").
  std::string name = "archive";
  // Blocks of a block archive decoded at once, each on a thread of its own,
  // and the memory they may take together, as for WriterOptions.
  int threads = 1;
  int64_t memory = 0;
};

class VEMRIK_API ArchiveReader {
  struct Impl;
  std::unique_ptr<Impl> impl_;
  friend struct detail::Testing;
  friend struct detail::Updating;

 public:
  // Reads the archive's first line and counts its files; archive must
  // outlive the reader. Throws Error.
  ArchiveReader(MemoryAccount& mem, Source& archive, Events& events, const ReaderOptions& options = ReaderOptions());
  ~ArchiveReader();

  int level() const;
  int files() const;
  // Checks the archive's trailer and header, parses the file lines and
  // prepares decoding. Throws Error on a damaged or cut archive before
  // anything is decoded. The entries are then in header order.
  const std::vector<Entry>& entries();
  // Whether the archive carries checksums (archives of the plain format do
  // not); known once entries() has been read.
  bool hasChecksums() const;
  // A block archive's blocks and the block size it was made with, known
  // once entries() has been read; 0 for one stream.
  int blocks() const;
  int64_t blockSize() const;
  int blockThreads() const;
  // Once the entries have been read: the deflate streams a block archive
  // stores entry's with as what they hold, or 0.
  int deflateStreams(int entry) const;
  // Once the entries have been read: the CRC-32 of entry's bytes as the
  // archive keeps it, or 0 where it carries no checksums.
  uint32_t checksum(int entry) const;
  // Once the entries have been read: what entry is; a symbolic link's
  // target (empty for any other); the entry a hard link links to (-1 for
  // any other); and whether the archive keeps entry's owner, into *owner.
  EntryKind kindOf(int entry) const;
  std::string linkTarget(int entry) const;
  int hardLinkTo(int entry) const;
  bool owner(int entry, Owner* owner) const;

  // Each call takes the next entry of the stream. A damaged or cut stream
  // throws Error, also when the entry's bytes do not match its checksum;
  // nothing decoded after that can be trusted, and out may hold some of it.
  // In a block archive blocks decode ahead on their threads and each entry
  // takes its bytes from theirs: an entry in a damaged block throws Error
  // (damaged) naming the block, and the entries after it can still be taken.
  void extract(Sink& out);
  // Decodes the next entry and compares it with existing; on the first
  // difference notes "differ at %d: file=%d archive=%d\n".
  Comparison compare(Source& existing);
  void skip();

  // The versions of a block archive that grows by updates, read with the
  // entries; an archive of one version has one (its date 0). Before the
  // entries are read, atVersion picks which one they are (0: the last).
  const std::vector<VersionInfo>& versions();
  void atVersion(int number);
  // Whether the archive's last update was cut off, its bytes left behind.
  bool interrupted() const;
  // Instead of taking the entries: decodes the data of every version once
  // and checks every version's files against their checksums, telling
  // progress as bytes of data decoded. Throws Error (damaged) naming the
  // first version and file that fail.
  void checkEveryVersion();

  // Checks that the coded stream ends with the last entry. Throws Error.
  void close();
};

// One file of an archive in memory.
struct Buffer {
  std::string name;
  std::string bytes;
};

// The archive of the buffers, in their order unless options.order says
// otherwise. Throws Error.
VEMRIK_API std::string compressBuffers(const std::vector<Buffer>& files, const WriterOptions& options = WriterOptions());
// Every file of an archive in memory, checked. Throws Error.
VEMRIK_API std::vector<Buffer> extractBuffers(const std::string& archive, const ReaderOptions& options = ReaderOptions());

// True if bytes begin as an archive of any version does, one stream or
// blocks; what follows may still be damaged. Throws Error where they cannot
// be read.
VEMRIK_API bool looksLikeArchive(Source& bytes);

// True if a stored name stays inside the extraction directory: not absolute,
// no drive prefix, no ".." component.
VEMRIK_API bool safeStoredName(const char* name);

}  // namespace vemrik
