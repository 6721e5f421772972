// The archive writer and reader: the header text, the list of files and the
// run's one engine, over the per-file loop.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "archive/engine.h"
#include "archive/filecoder.h"
#include "archive/header.h"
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
  std::FILE* archive = nullptr;
  std::unique_ptr<Compressor> en;

  Impl(MemoryAccount& account, int lvl, Events& ev)
      : mem(account), level(lvl), events(ev), header(account), names(account), fname(account, 1), fsize(account, 1) {}
  ~Impl() {
    if (archive) fclose(archive);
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
  w.archiveName = archivePath;
  w.archive = fopen(archivePath, "wb+");
  if (!w.archive) systemFailure(w.archiveName);
  fprintf(w.archive, "%s%d\r\n%s\x1a", headerMagic, w.level, w.header.c_str());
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
  w.en.reset(new Compressor(w.mem, w.events, w.level, w.archive));
}

int64_t ArchiveWriter::compressNext() {
  Impl& w = *impl_;
  if (!w.en || w.next >= w.files) throw Error("no file left to compress");
  const long start = ftell(w.archive);
  const int i = w.next++;
  compressFile(*w.en, w.mem, w.events, w.level, w.fname[i], w.fsize[i]);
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
  w.en->flush();
  if (fflush(w.archive) != 0 || ferror(w.archive)) systemFailure(w.archiveName);
  return ftell(w.archive);
}

void ArchiveWriter::close() {
  Impl& w = *impl_;
  if (!w.archive) return;
  std::FILE* f = w.archive;
  w.archive = nullptr;
  if (fclose(f) != 0) systemFailure(w.archiveName);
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
  bool parsed = false;
  int next = 0;
  std::vector<Entry> entries;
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
};

ArchiveReader::ArchiveReader(MemoryAccount& mem, const char* archivePath, Events& events)
    : impl_(new Impl(mem, events)) {
  Impl& r = *impl_;
  r.archiveName = archivePath;
  r.archive = fopen(archivePath, "rb+");
  if (!r.archive) systemFailure(r.archiveName);
  r.lines.emplace(mem);
  const char* first = r.lines->next(r.archive);
  if (!first || strncmp(first, headerMagic, headerMagicLength) != 0)
    throw Error(r.archiveName + ": not a vemrik file");
  r.level = first[headerMagicLength] - '0';
  if (r.level < 0 || r.level > 9) r.level = 5;
  while (r.lines->next(r.archive)) ++r.files;
}

ArchiveReader::~ArchiveReader() = default;
int ArchiveReader::level() const { return impl_->level; }
int ArchiveReader::files() const { return impl_->files; }

const std::vector<Entry>& ArchiveReader::entries() {
  Impl& r = *impl_;
  if (r.parsed) return r.entries;
  const long headerLength = ftell(r.archive);
  r.names.resize(int(headerLength + 4));
  for (int i = 0; i < 4; ++i) r.names[int(headerLength) + i] = 0;
  rewind(r.archive);
  const size_t got = fread(r.names.data(), 1, size_t(headerLength), r.archive);
  (void)got;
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
    r.fname[i] = ++p;
    while (*p && *p != '\r') ++p;
    if (!*p) corrupted(p);
    *p++ = 0;
    if (r.fsize[i] < 0 || r.fsize[i] >= 0x80000000L) corrupted(sizeText);
  }
  for (int i = 0; i < r.files; ++i) r.entries.push_back({r.fname[i], r.fsize[i]});
  // The header was read up to and with its 0x1A, where the stream begins.
  r.en.reset(new Decompressor(r.mem, r.events, r.level, r.archive));
  r.parsed = true;
  return r.entries;
}

void ArchiveReader::extract(std::FILE* out) {
  Impl& r = *impl_;
  const long size = r.take();
  extractData(*r.en, r.reader, r.events, size, out);
}

Comparison ArchiveReader::compare(std::FILE* in) {
  Impl& r = *impl_;
  const long size = r.take();
  return compareData(*r.en, r.reader, r.events, size, in);
}

void ArchiveReader::skip() {
  Impl& r = *impl_;
  const long size = r.take();
  skipData(*r.en, r.reader, r.events, size);
}

void ArchiveReader::close() {
  Impl& r = *impl_;
  if (!r.archive) return;
  std::FILE* f = r.archive;
  r.archive = nullptr;
  if (fclose(f) != 0) systemFailure(r.archiveName);
}

}  // namespace vemrik
