// The archive writer and reader: the header text, the list of files and the
// run's one engine, over the per-file loop.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "archive/crc32.h"
#include "archive/engine.h"
#include "archive/filecoder.h"
#include "archive/header.h"
#include "archive/trailer.h"
#include "core/primitives.h"
#include "transform/frames.h"
#include "vemrik/vemrik.h"

namespace vemrik {

struct Text::Impl {
  String s;
  Impl(MemoryAccount& mem, const char* text) : s(mem, text) {}
};

Text::Text(MemoryAccount& mem, const char* s) : impl_(new Impl(mem, s)) {}
Text::~Text() = default;
Text& Text::operator+=(const char* s) {
  impl_->s += s;
  return *this;
}
const char* Text::c_str() const { return impl_->s.c_str(); }
char* Text::data() { return impl_->s.data(); }

namespace {

[[noreturn]] void systemFailure(const std::string& name) { throw Error::system(name, errno); }

// Creates a new file beside path, named after it, for writing and reading.
// Its permissions are those a plain creation of path would get.
std::FILE* createBeside(const std::string& path, std::string& created) {
  const size_t slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  uint64_t x = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) ^ uint64_t(getpid()) << 32 ^
               uint64_t(reinterpret_cast<uintptr_t>(&created));
  for (int attempt = 0; attempt < 100; ++attempt) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    char suffix[24];
    snprintf(suffix, sizeof suffix, ".%08x.part", unsigned(x >> 32));
    created = dir + "." + base + suffix;
    const int fd = open(created.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      std::FILE* f = fdopen(fd, "wb+");
      if (!f) {
        const int e = errno;
        ::close(fd);
        unlink(created.c_str());
        errno = e;
      }
      return f;
    }
    if (errno != EEXIST) break;
  }
  created.clear();
  return nullptr;
}

// From this many bytes of data a run's hashed tables get touched all over
// anyway, so large pages cost no resident memory and save translations;
// below it, small pages keep a short run's resident set small.
constexpr int64_t largePagesFrom = 64 * 1024;

}  // namespace

// The header and the list of names live in counted texts, as the memory
// figure has always counted them; names holds each file's path and a LF.
struct ArchiveWriter::Impl {
  MemoryAccount& mem;
  const int level;
  Events& events;
  String header, names;
  Array<char*> fname;
  Array<long> fsize;
  std::optional<LineReader> lines;
  int files = 0;
  int next = 0;
  std::string archiveName;
  std::string partial;  // the temporary file until it is moved into place
  std::FILE* archive = nullptr;
  std::unique_ptr<Compressor> en;
  uint32_t headerCrc = 0;
  std::vector<FileCheck> checks;

  Impl(MemoryAccount& account, int lvl, Events& ev)
      : mem(account), level(lvl), events(ev), header(account), names(account), fname(account, 1), fsize(account, 1) {}
  ~Impl() {
    if (archive) fclose(archive);
    if (!partial.empty()) unlink(partial.c_str());
  }
};

ArchiveWriter::ArchiveWriter(MemoryAccount& mem, int level, Events& events) : impl_(new Impl(mem, level, events)) {
  if (level < 0 || level > 9) throw Error("the level is 0 to 9");
}
ArchiveWriter::~ArchiveWriter() = default;

int ArchiveWriter::files() const { return impl_->files; }

Refusal ArchiveWriter::add(const char* storedName, const char* path, int64_t size) {
  Impl& w = *impl_;
  if (size >= 0x80000000LL) return Refusal::tooLarge;
  if (std::strpbrk(path, "\t\r\n\x1a") || std::strpbrk(storedName, "\t\r\n\x1a")) return Refusal::badName;
  char blk[24];
  snprintf(blk, sizeof blk, "%ld\t", long(size));
  w.header += blk;
  w.header += storedName;
  w.header += "\r\n";
  w.names += path;
  w.names += "\n";
  ++w.files;
  return Refusal::none;
}

void ArchiveWriter::create(const char* archivePath) {
  Impl& w = *impl_;
  if (w.archive) throw Error("the archive was created already");
  w.archiveName = archivePath;
  w.archive = createBeside(w.archiveName, w.partial);
  if (!w.archive) systemFailure(w.archiveName);
  char first[24];
  snprintf(first, sizeof first, "%s%d%s\r\n", headerMagic, w.level, checksumMarker);
  Crc32 crc;
  crc.add(first, strlen(first));
  crc.add(w.header.c_str(), strlen(w.header.c_str()));
  crc.add(0x1a);
  w.headerCrc = crc.value();
  fprintf(w.archive, "%s%s\x1a", first, w.header.c_str());
  // Checked at once: on a full device, reading the header back would
  // otherwise loop on zero bytes.
  if (fflush(w.archive) != 0) systemFailure(w.archiveName);

  // The sizes are read back from the header as written.
  w.fname.resize(w.files);
  w.fsize.resize(w.files);
  rewind(w.archive);
  w.lines.emplace(w.mem);
  w.lines->next(w.archive);
  char* name = w.names.data();
  for (int i = 0; i < w.files; ++i) {
    const char* line = w.lines->next(w.archive);
    w.fsize[i] = line ? atol(line) : 0;
    w.fname[i] = name;
    name = strchr(name, '\n');
    *name++ = 0;
  }
  fseek(w.archive, 0, SEEK_END);
  w.mem.setLargePages(inputBytes() >= largePagesFrom);
  w.en.reset(new Compressor(w.mem, w.events, w.level, w.archive));
}

int64_t ArchiveWriter::compressNext() {
  Impl& w = *impl_;
  if (!w.en || w.next >= w.files) throw Error("no file left to compress");
  const long start = ftell(w.archive);
  const int i = w.next++;
  w.checks.push_back(compressFile(*w.en, w.mem, w.events, w.level, w.fname[i], w.fsize[i]));
  if (ferror(w.archive)) throw Error::system("archive", errno, "\n");
  return ftell(w.archive) - start;
}

int64_t ArchiveWriter::inputBytes() const {
  const Impl& w = *impl_;
  int64_t total = 0;
  for (int i = 0; i < w.fsize.size(); ++i) total += w.fsize[i];
  return total;
}

int64_t ArchiveWriter::finish() {
  Impl& w = *impl_;
  if (!w.en) throw Error("the archive was not created");
  if (w.next < w.files) throw Error("not every listed file was compressed");
  w.en->flush();
  writeTrailer(w.archive, w.headerCrc, w.checks);
  if (fflush(w.archive) != 0 || ferror(w.archive)) systemFailure(w.archiveName);
  return ftell(w.archive);
}

const char* ArchiveWriter::partialPath() const { return impl_->partial.empty() ? nullptr : impl_->partial.c_str(); }

void ArchiveWriter::close() {
  Impl& w = *impl_;
  if (!w.archive) return;
  std::FILE* f = w.archive;
  w.archive = nullptr;
  if (fflush(f) != 0 || fsync(fileno(f)) != 0) {
    const int e = errno;
    fclose(f);
    errno = e;
    systemFailure(w.archiveName);
  }
  if (fclose(f) != 0) systemFailure(w.archiveName);
  if (rename(w.partial.c_str(), w.archiveName.c_str()) != 0) systemFailure(w.archiveName);
  w.partial.clear();
}

// The header is read into names and parsed in place: fname points into it.
struct ArchiveReader::Impl {
  MemoryAccount& mem;
  Events& events;
  String header, names;
  Array<char*> fname;
  Array<long> fsize;
  std::optional<LineReader> lines;
  std::string archiveName;
  std::FILE* archive = nullptr;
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
  SegmentReader reader{true};

  Impl(MemoryAccount& account, Events& ev)
      : mem(account), events(ev), header(account), names(account), fname(account, 1), fsize(account, 1) {}
  ~Impl() {
    if (archive) fclose(archive);
  }

  long take() {
    if (!parsed) throw Error("the entries were not read");
    if (next >= files) throw Error("no entry left in the archive");
    return fsize[next++];
  }

  // The entry just decoded gave bytes with checksum crc.
  void check(uint32_t crc) {
    if (trailer.status == Trailer::valid && crc != trailer.files[size_t(next - 1)].crc)
      throw Error("archive damaged at this file: its checksum does not match");
  }
};

ArchiveReader::ArchiveReader(MemoryAccount& mem, const char* archivePath, Events& events)
    : impl_(new Impl(mem, events)) {
  Impl& r = *impl_;
  r.archiveName = archivePath;
  r.archive = fopen(archivePath, "rb");
  if (!r.archive) systemFailure(r.archiveName);
  r.lines.emplace(mem);
  const char* first = r.lines->next(r.archive);
  if (!first || strncmp(first, headerMagic, headerMagicLength) != 0) {
    // A first line cut before its end is a cut archive if what is left of it
    // starts as the magic does.
    const char* left = r.lines->partial();
    const size_t n = strlen(left) < size_t(headerMagicLength) ? strlen(left) : size_t(headerMagicLength);
    if (!first && !r.lines->endMarkSeen() && n > 0 && strncmp(left, headerMagic, n) == 0)
      throw Error(r.archiveName + ": archive is truncated");
    throw Error(r.archiveName + ": not a vemrik file");
  }
  const char digit = first[headerMagicLength];
  r.level = digit - '0';
  if (digit) r.marker = first + headerMagicLength + 1;
  if (r.level < 0 || r.level > 9) {
    r.level = 5;
    events.note((r.archiveName + ": the level is not a digit 0-9, so level 5 is taken\n").c_str());
  }
  while (r.lines->next(r.archive)) ++r.files;
  if (!r.lines->endMarkSeen()) throw Error(r.archiveName + ": archive is truncated");
}

ArchiveReader::~ArchiveReader() = default;
int ArchiveReader::level() const { return impl_->level; }
int ArchiveReader::files() const { return impl_->files; }

const std::vector<Entry>& ArchiveReader::entries() {
  Impl& r = *impl_;
  if (r.parsed) return r.entries;
  const long headerLength = ftell(r.archive);
  fseek(r.archive, 0, SEEK_END);
  const long fileSize = ftell(r.archive);
  r.trailer = readTrailer(r.archive, fileSize, headerLength, r.files, !r.marker.empty());
  switch (r.trailer.status) {
    case Trailer::none:
    case Trailer::valid:
      break;
    case Trailer::truncated:
      throw Error(r.archiveName + ": archive is truncated");
    case Trailer::damaged:
      throw Error(r.archiveName + ": archive damaged: its checksums do not match");
    case Trailer::appended:
      throw Error(r.archiveName + ": archive damaged: data follows its end");
    case Trailer::newer:
      throw Error(r.archiveName + ": made by a newer version of vemrik");
  }
  r.names.resize(int(headerLength + 4));
  for (int i = 0; i < 4; ++i) r.names[int(headerLength) + i] = 0;
  rewind(r.archive);
  const size_t got = fread(r.names.data(), 1, size_t(headerLength), r.archive);
  if (r.trailer.status == Trailer::valid) {
    Crc32 crc;
    crc.add(r.names.data(), got);
    if (got != size_t(headerLength) || crc.value() != r.trailer.headerCrc || long(r.trailer.files.size()) != r.files)
      throw Error(r.archiveName + ": header damaged: its checksum does not match");
  }
  if (!r.marker.empty() && r.marker != checksumMarker)
    throw Error(r.archiveName + ": made by a newer version of vemrik");
  r.fname.resize(r.files);
  r.fsize.resize(r.files);
  char* p = r.names.data();
  const auto corrupted = [&](const char* at) {
    char text[40];
    snprintf(text, sizeof text, ": header corrupted at %d", int(at - r.names.data()));
    throw Error(r.archiveName + text);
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
    Entry e{r.fname[i], r.fsize[i]};
    if (checked) {
      const FileCheck& f = r.trailer.files[size_t(i)];
      e.mode = f.mode;
      e.mtime = f.mtime;
      e.mtimeNanos = f.mtimeNanos;
    }
    r.entries.push_back(e);
  }
  // The header was read up to and with its 0x1A, where the stream begins; a
  // trailer marks where it ends.
  fseek(r.archive, headerLength, SEEK_SET);
  int64_t total = 0;
  for (const Entry& e : r.entries) total += e.size;
  r.mem.setLargePages(total >= largePagesFrom);
  r.en.reset(new Decompressor(r.mem, r.events, r.level, r.archive, checked ? r.trailer.start - headerLength : -1));
  r.parsed = true;
  return r.entries;
}

bool ArchiveReader::hasChecksums() const { return impl_->trailer.status == Trailer::valid; }

void ArchiveReader::extract(std::FILE* out) {
  Impl& r = *impl_;
  const long size = r.take();
  r.check(extractData(*r.en, r.reader, r.events, size, out));
}

Comparison ArchiveReader::compare(std::FILE* in) {
  Impl& r = *impl_;
  const long size = r.take();
  Comparison result = Comparison::identical;
  r.check(compareData(*r.en, r.reader, r.events, size, in, &result));
  return result;
}

void ArchiveReader::skip() {
  Impl& r = *impl_;
  const long size = r.take();
  r.check(skipData(*r.en, r.reader, r.events, size));
}

void ArchiveReader::close() {
  Impl& r = *impl_;
  if (!r.archive) return;
  if (r.parsed && r.next == r.files)
    if (const char* problem = r.en->endProblem(r.trailer.status == Trailer::valid))
      throw Error(r.archiveName + ": " + problem);
  std::FILE* f = r.archive;
  r.archive = nullptr;
  if (fclose(f) != 0) systemFailure(r.archiveName);
}

}  // namespace vemrik
