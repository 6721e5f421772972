// vemrik: lossless context-mixing compression of files into one archive.
//
// An archive holds a text header (the level and one line per file with its
// size and stored name) and one coded stream of every file's bytes in header
// order. Writing: list the files with ArchiveWriter::add, then create the
// archive and compress the files one after the other. Reading: open with
// ArchiveReader, read its entries, then extract, compare or skip each entry in
// order (the stream is one, so no entry can be left out of the sequence).
//
// Every writer and reader is independent: two of them may run at the same
// time in different threads, and a run's archive does not depend on any run
// before it in the same process.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace vemrik {

// The one error type. what() is the text to show the user on its own line;
// it may be empty when nothing more than the system error needs saying. When
// systemCode() is not 0 the cause is that system error for file(), which is
// shown first (after lead(), which goes to standard output).
class Error : public std::exception {
  std::string message_;
  std::string lead_;
  std::string file_;
  int code_ = 0;

 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  // The system error code for a file or operation, with text to print before it.
  static Error system(std::string file, int code, std::string lead = std::string()) {
    Error e{std::string()};
    e.file_ = std::move(file);
    e.code_ = code;
    e.lead_ = std::move(lead);
    return e;
  }
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& lead() const { return lead_; }
  const std::string& file() const { return file_; }
  int systemCode() const { return code_; }
};

// The memory account of one run: every table, history and list of the run
// counts here, and the peak is the figure a run reports. It starts with the
// fixed numeric tables, which have always been part of the figure.
// A run that will code enough data to touch its large tables all over may
// ask for them in large pages: faster to reach, but resident as a whole.
class MemoryAccount {
  int64_t inUse_;
  int64_t peak_;
  bool largePages_ = false;

 public:
  MemoryAccount();
  MemoryAccount(const MemoryAccount&) = delete;
  MemoryAccount& operator=(const MemoryAccount&) = delete;
  void add(int64_t bytes) {
    inUse_ += bytes;
    if (inUse_ > peak_) peak_ = inUse_;
  }
  int64_t inUse() const { return inUse_; }
  int64_t peak() const { return peak_; }
  // Whether tables made from now on ask for large pages.
  void setLargePages(bool on) { largePages_ = on; }
  bool largePages() const { return largePages_; }
};

// A growing text whose storage counts in a run's account, for front ends whose
// working copies of names belong in the run's memory figure.
class Text {
  struct Impl;
  std::unique_ptr<Impl> impl_;

 public:
  Text(MemoryAccount& mem, const char* s = "");
  ~Text();
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;
  Text& operator+=(const char* s);
  const char* c_str() const;
  char* data();
};

// What a run has to tell while it codes. The calls come from the coding
// thread, between bytes.
class Events {
 public:
  virtual ~Events() = default;
  // Compression of a listed file begins (its file has been opened).
  virtual void starting(const char* path, int64_t size) {
    (void)path;
    (void)size;
  }
  // n bytes of the current file are done; called at every positive multiple
  // of 4096 (during compression n counts the segment stream, frames included).
  virtual void progress(int64_t n) { (void)n; }
  // A remark to show as it is, such as a recognised image or a block that is
  // stored without its transform ("Transform fails at ...").
  virtual void note(const char* text) { (void)text; }
};

// Why a file cannot be listed in an archive.
enum class Refusal {
  none,
  tooLarge,  // 2 GiB or more
  badName,   // holds a TAB, CR, LF or 0x1A byte, which the header cannot store
};

class ArchiveWriter {
  struct Impl;
  std::unique_ptr<Impl> impl_;

 public:
  // level 0 stores, 1-9 compress with ever more memory.
  ArchiveWriter(MemoryAccount& mem, int level, Events& events);
  ~ArchiveWriter();

  // Lists a file: storedName is what extraction will create (relative, '/'
  // between directories), path the file to read when its turn comes.
  Refusal add(const char* storedName, const char* path, int64_t size);
  int files() const;

  // Starts the archive: writes the header to a new temporary file beside
  // archivePath, which close() moves into place. Until then nothing of that
  // name is touched; a writer destroyed before close() removes its temporary
  // file. Throws Error.
  void create(const char* archivePath);
  // The temporary file being written, while there is one (for a signal
  // handler that must remove it); else null.
  const char* partialPath() const;
  // Compresses the next listed file; returns its coded size in bytes.
  int64_t compressNext();
  // The sum of the listed files' sizes, once the archive is created.
  int64_t inputBytes() const;
  // Ends the coded stream and writes the checksums; returns the archive's size.
  int64_t finish();
  // Closes the archive and moves it into place, replacing any file of its name.
  void close();
};

struct Entry {
  std::string name;  // stored name
  int64_t size;
  // When the archive carries checksums: the file's permission bits and
  // modification time.
  uint32_t mode = 0;
  int64_t mtime = 0;
  uint32_t mtimeNanos = 0;
};

// The result of comparing an entry with a file.
enum class Comparison { identical, differ, fileIsLonger };

class ArchiveReader {
  struct Impl;
  std::unique_ptr<Impl> impl_;

 public:
  // Opens an archive for reading and reads its first line. Throws Error.
  ArchiveReader(MemoryAccount& mem, const char* archivePath, Events& events);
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

  // Each call takes the next entry of the stream. A damaged or cut stream
  // throws Error, also when the entry's bytes do not match its checksum;
  // nothing decoded after that can be trusted.
  void extract(std::FILE* out);
  // Decodes the next entry and compares it with what in holds; on the first
  // difference notes "differ at %d: file=%d archive=%d\n".
  Comparison compare(std::FILE* in);
  void skip();

  // Checks that the coded stream ends with the last entry, then closes the
  // archive. Throws Error.
  void close();
};

// True if a stored name stays inside the extraction directory: not absolute,
// no drive prefix, no ".." component.
bool safeStoredName(const char* name);

}  // namespace vemrik
