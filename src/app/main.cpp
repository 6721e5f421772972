// SPDX-License-Identifier: GPL-3.0-or-later
// The command-line driver: options, the archive's file list, and the loop
// over its files, on the library's public interface. Every message of the
// program is printed here; every fatal error ends here as an Error.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "app/expand.h"
#include "app/names.h"
#include "app/platform.h"
#include "vemrik/files.h"
#include "vemrik/testing.h"
#include "vemrik/vemrik.h"

namespace vemrik::cli {
namespace {

void printUsage() {
  printf(
      "vemrik archiver: lossless context-mixing compression of files and directory trees\n"
      "(bit-by-bit prediction by many models, mixed by a gated neural network)\n"
      "\n"
      "To compress or extract, drop a file or folder on the vemrik icon.\n"
      "The output will be put in the same folder as the input.\n"
      "\n"
      "Or from a command window: To compress:\n"
      "  vemrik -level file               (compresses to file.vemrik)\n"
      "  vemrik -level archive files...   (creates archive.vemrik)\n"
      "  vemrik file                      (level -%d, pause when done)\n"
      "level: -0 = store, -1 -2 -3 = faster (uses 35, 48, 59 MB)\n"
      "-4 -5 -6 -7 -8 = smaller (uses 133, 233, 435, 837, 1643 MB)\n"
      "You may also compress directories.\n"
      "\n"
      "To extract or compare:\n"
      "  vemrik -d dir1/archive.vemrik      (extract to dir1)\n"
      "  vemrik -d dir1/archive.vemrik dir2 (extract to dir2)\n"
      "  vemrik archive.vemrik              (extract, pause when done)\n"
      "\n"
      "To view contents: more < archive.vemrik\n"
      "\n",
      5);
}

// The answer to anything that starts with '-' and is not an option: what it
// was, the original line, and the options beyond it.
[[noreturn]] void badOption(const std::string& what) {
  throw Error(ErrorKind::usage, what +
                                    "\nValid options are -0 through -9 or -d\n"
                                    "and -l, -t, -f, -c, -q, -v, -T N, -h, -V and -- (vemrik --help tells more)\n");
}

// The usage text and what it leaves out: the forms and options beyond the
// original ones, the environment and the exit statuses.
void printHelp() {
  printUsage();
  printf(
      "More:\n"
      "  vemrik -l archive.vemrik           (list names, sizes, modes and times)\n"
      "  vemrik -t archive.vemrik           (test: decode everything, write nothing)\n"
      "  vemrik -level new.vemrik files...  (creates new.vemrik)\n"
      "  vemrik -level archive -            (archives standard input)\n"
      "  vemrik -d archive.vemrik dir names (extracts only the files and trees named)\n"
      "  vemrik -level -- -name             (compresses a file named -name)\n"
      "  vemrik -B -level archive files...  (in blocks, a thread coding each, and decoding)\n"
      "\n"
      "Options come first, in any order, and -- ends them; -d, -l and -t exclude\n"
      "each other.\n"
      "  -f, --force        extraction replaces existing files instead of comparing\n"
      "  -c, --stdout       the archive, or the extracted bytes, to standard output\n"
      "  -q, --quiet        print only errors and warnings\n"
      "  -v, --verbose      a line more per file\n"
      "  --name=NAME        store standard input as NAME, not stdin\n"
      "  --keep-order       store the files in the order given and walked, not by\n"
      "                     name with identical files side by side\n"
      "  -T N, --threads=N  threads for compression, 0 for every processor (it uses\n"
      "                     two at most; the archive is the same for any number);\n"
      "                     for a block archive, the blocks coded or decoded at once\n"
      "  -B, --blocks       a block archive, in blocks of 4 MiB at levels 0-3, 8 MiB\n"
      "                     at 4-6, and twice as large for each level above\n"
      "  -BSIZE, --blocks=SIZE  in blocks of SIZE bytes (K, M or G: KiB, MiB, GiB)\n"
      "  --memory=SIZE      what the blocks in flight may take (default: half the\n"
      "                     memory free); fewer code at once if need be\n"
      "  -h, --help         this text\n"
      "  -V, --version      name and version\n"
      "Environment: VEMRIK_THREADS=N as -T N; VEMRIK_KERNEL=scalar, sse2, avx2 or avx512\n"
      "picks the mixer kernel, for tests.\n"
      "\n"
      "Exit status: 0 when all was done, 1 after an error, a skipped file or a difference,\n"
      "128 + the signal's number after a signal (130 after Ctrl-C, 143 after SIGTERM).\n");
}

// Case-insensitive for A..Z only.
bool equals(const char* a, const char* b) {
  for (;; ++a, ++b) {
    int ca = *a & 255, cb = *b & 255;
    if (ca >= 'A' && ca <= 'Z') ca += 'a' - 'A';
    if (cb >= 'A' && cb <= 'Z') cb += 'a' - 'A';
    if (ca != cb) return false;
    if (ca == 0) return true;
  }
}

// True if the last component of a '/'-separated path is "." or "..".
bool endsInDots(const char* path) {
  const char* last = strrchr(path, '/');
  last = last ? last + 1 : path;
  return strcmp(last, ".") == 0 || strcmp(last, "..") == 0;
}

// The run ends; the reason has been printed.
[[noreturn]] void quit() { throw Error(ErrorKind::usage, std::string()); }

// A single stream gains nothing past its two threads; a block archive has a
// block on every thread, so the cap is this many or every processor.
constexpr int maxThreads = 8;

// Prints the system error text for name on standard error, after flushing
// what standard output holds so the two appear in order.
void systemError(const char* name, int code) {
  warn("%s: %s\n", printable(name).c_str(), strerror(code));
}

// Progress counts are rewritten in place, on a terminal only (elsewhere the
// backspaces would fill logs); notes are printed as they come. A file's line
// is open from its name to its result, so that an error met in between
// starts on a line of its own.
class Console : public Events {
  bool live = isTerminal(stdout);
  bool open = false;
  long size_ = 0;
  std::chrono::steady_clock::time_point start_;
  // A block archive's progress is the whole run's: its bytes and start.
  int64_t runSize_ = 0;
  std::chrono::steady_clock::time_point runStart_;
  int drawn = 0;  // width of the progress text the cursor stands before

  // Blanks the progress text, so that what comes next starts clean.
  void clear() {
    if (drawn) printf("%*s%.*s", drawn, "", drawn, kBackspaces);
    drawn = 0;
  }

 public:
  // Standard output was moved (by -c or -q).
  void recheckTerminal() { live = isTerminal(stdout); }
  // From now on progress counts the bytes of the whole run.
  void wholeRun(int64_t size) {
    runSize_ = size;
    runStart_ = std::chrono::steady_clock::now();
  }

  static constexpr const char* kBackspaces = "\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b";

  void begin(const char* what, const char* name, long size) {
    printf("%s%s %ld -> ", what, printable(name).c_str(), size);
    open = true;
    size_ = size;
    start_ = std::chrono::steady_clock::now();
  }
  void end(const char* result) {
    clear();
    puts(result);
    open = false;
  }
  // The line was ended by a note ("differ at ...").
  void ended() { open = false; }
  // Ends an open line before a message.
  void interrupt() {
    clear();
    if (open) putchar('\n');
    open = false;
  }
  // The share done, the rate and the time left, redrawn in place.
  void progress(int64_t n) override {
    const int64_t size = runSize_ ? runSize_ : size_;
    if (!live || size <= 0) return;
    char text[40];
    int len = snprintf(text, sizeof text, "%3d%%", int(n * 100 / size));
    const auto start = runSize_ ? runStart_ : start_;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (seconds > 0.05 && n > 0) {
      const double rate = double(n) / seconds;
      const long left = long(double(size - n) / rate + 0.5);
      len += snprintf(text + len, sizeof text - size_t(len), " %6.0f KB/s %3ld:%02ld left", rate / 1024, left / 60,
                      left % 60);
    }
    len = std::min(len, int(sizeof text) - 1);
    // Padded to what was drawn before, so that no old digit stays.
    const int width = std::max(len, drawn);
    printf("%-*s%.*s", width, text, width, kBackspaces);
    drawn = width;
    fflush(stdout);
  }
  // On a terminal the counter follows a note and sets it off; elsewhere a
  // space does, so that "BMP(8-bit) 1024x640" stays apart from the size.
  void note(const char* text) override {
    clear();
    fputs(text, stdout);
    const size_t n = strlen(text);
    if (!live && n && text[n - 1] != ' ' && text[n - 1] != '\n') putchar(' ');
  }
};

class Driver {
  MemoryAccount mem;
  const int64_t startClock;
  const unsigned modeBits = files::restoredModeBits();
  bool force = false;  // extraction replaces existing files instead of comparing
  int archiveOut = -1;  // with -c: where the archive or the members go
  bool verbose = false;  // -v: a line of detail after each file
  std::string kernel;    // the mixer kernel named for tests, or empty
  std::string stdinName = "stdin";  // what "-" is stored as

  // Errors met while decoding a file's data name the file; the run then
  // stops, since nothing decoded later can be right; but in a block archive
  // only the files in a damaged block are lost, and the run goes on without
  // them (false).
  template <class F>
  bool decodingFile(const ArchiveReader& reader, const char* filename, F body) {
    try {
      body();
      return true;
    } catch (const Error& e) {
      if (e.systemCode() != 0) throw;
      console.interrupt();
      if (*e.what()) warn("%s: %s\n", printable(filename).c_str(), e.what());
      if (!reader.blocks() || e.kind() != ErrorKind::damaged) quit();
      exitStatus = 1;
      return false;
    }
  }

  void skipFile(ArchiveReader& reader, const char* filename, long filesize) {
    console.begin("Skipping ", filename, filesize);
    if (decodingFile(reader, filename, [&] { reader.skip(); })) console.end("not extracted");
    exitStatus = 1;
  }

  // What block archives are read with: every processor but as -T says, and
  // the memory --memory gives.
  int readerThreads = 1;
  int64_t memoryLimit = 0;
  // The mixer kernel named for tests, for a writer or a reader.
  template <class Run>
  void pickKernel(Run& run) const {
    if (!kernel.empty()) testing::useKernel(run, kernel);
  }
  ReaderOptions readerOptions() const {
    ReaderOptions o;
    o.threads = readerThreads;
    o.memory = memoryLimit;
    return o;
  }
  // Says how a block archive is cut and how many of its blocks code at once.
  void describeBlocks(int blocks, int64_t blockSize, int threads, int wanted) const;
  // The same for an archive being read, whose progress is then the run's.
  void readingBlocks(const ArchiveReader& reader, const std::vector<Entry>& entries);

  void decompress(ArchiveReader& reader, const Entry& entry, const char* dir, const char* filename);
  void compressFiles(int argc, char** argv, int firstInput, const char* archiveName, const WriterOptions& options);
  void extractFiles(int argc, char** argv, const char* archiveName);
  void listArchive(const char* archiveName);
  void testArchive(const char* archiveName);

 public:
  Console console;
  int exitStatus = 0;
  Driver();
  void run(int argc, char** argv, bool& pause);
};

// Permission bits as ls shows them.
std::string modeText(uint32_t mode) {
  std::string text = "-rwxrwxrwx";
  for (int i = 0; i < 9; ++i)
    if (!(mode & (0400u >> i))) text[size_t(i + 1)] = '-';
  if (mode & 04000) text[3] = text[3] == 'x' ? 's' : 'S';
  if (mode & 02000) text[6] = text[6] == 'x' ? 's' : 'S';
  if (mode & 01000) text[9] = text[9] == 'x' ? 't' : 'T';
  return text;
}

// A modification time in local time, to the minute.
std::string timeText(int64_t seconds) {
  const time_t t = time_t(seconds);
  struct tm local;
  char text[32];
  if (!localtime_r(&t, &local) || !strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local)) return "----------------";
  return text;
}

int64_t clockMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

Driver::Driver() : startClock(clockMs()) {}

// A size in the largest binary unit that divides it, as -B takes it.
std::string sizeText(int64_t n) {
  const char* units[] = {"bytes", "KiB", "MiB", "GiB"};
  int u = 0;
  while (u < 3 && n >= 1024 && n % 1024 == 0) {
    n /= 1024;
    ++u;
  }
  return std::to_string(n) + " " + units[u];
}

void Driver::describeBlocks(int blocks, int64_t blockSize, int threads, int wanted) const {
  printf("%d block(s) of %s, %d at once", blocks, sizeText(blockSize).c_str(), threads);
  if (threads < std::min(wanted, blocks))
    printf(" (fewer than %d threads, for the memory: %.1f GiB in all)", wanted, double(memoryLimit) / (1 << 30));
  putchar('\n');
}

void Driver::readingBlocks(const ArchiveReader& reader, const std::vector<Entry>& entries) {
  if (!reader.blocks()) return;
  describeBlocks(reader.blocks(), reader.blockSize(), reader.blockThreads(), readerThreads);
  int64_t total = 0;
  for (const Entry& e : entries) total += e.size;
  console.wholeRun(total);
}

void noteNoChecksums(const ArchiveReader& reader, const char* archiveName) {
  if (!reader.hasChecksums())
    warn("%s: carries no checksums, so damage may go unnoticed\n", printable(archiveName).c_str());
}

// Says which directories a file's extraction created: each one up to a few,
// then how many more and the deepest, so that a name thousands of levels deep
// prints in proportion to its length.
class DirectoryNotes : public files::DirectoryMade {
  static constexpr int kShown = 8;
  int count = 0;
  std::string deepest;

 public:
  void made(const std::string& path) override {
    if (++count <= kShown)
      printf("Created directory %s\n", printable(path).c_str());
    else
      deepest = path;
  }
  // Once the file's directories are made.
  void finish() const {
    if (count > kShown) printf("Created %d more directories, down to %s\n", count - kShown, printable(deepest).c_str());
  }
};

// Compares with an existing file, or creates the file (and its missing
// directories), or drops the data when it cannot be created. The stored
// name's directories below dir are never reached through links.
void Driver::decompress(ArchiveReader& reader, const Entry& entry, const char* dir, const char* filename) {
  using files::Reach;
  const long filesize = long(entry.size);
  int parent = -1;
  std::string leaf;
  DirectoryNotes notes;
  std::unique_ptr<files::InputFile> existing;
  files::OutputFile out;
  Reach reach = Reach::missing;
  // A file that cannot be reached, opened or created costs only this file.
  try {
    reach = files::reachParent(dir, entry.name, false, &parent, &leaf, notes);
    if (reach == Reach::ok) {
      try {
        reach = files::openExisting(parent, leaf, filename, &existing);
      } catch (const Error&) {
        ::close(parent);
        throw;
      }
      if (reach == Reach::link || (existing && !force)) ::close(parent);
    }
    if (reach == Reach::missing && parent < 0) {
      // Create every missing directory on the way.
      files::Path name(mem, filename);
      reach = files::reachParent(dir, entry.name, true, &parent, &leaf, notes);
      notes.finish();
    }
    if (reach != Reach::link && (!existing || force)) out.create(parent, leaf, filename);
  } catch (const Error& e) {
    if (e.systemCode() == 0) throw;
    systemError(filename, e.systemCode());
    skipFile(reader, filename, filesize);
    return;
  }
  if (reach == Reach::link) {
    warn("%s: refusing to follow a link inside the target directory\n", printable(filename).c_str());
    skipFile(reader, filename, filesize);
    return;
  }
  const bool replacing = existing != nullptr;
  if (existing && !force) {
    console.begin("Comparing ", filename, filesize);
    Comparison result = Comparison::identical;
    if (!decodingFile(reader, filename, [&] { result = reader.compare(*existing); })) return;
    if (result == Comparison::differ) {
      console.ended();
      exitStatus = 1;
    } else if (result == Comparison::fileIsLonger) {
      console.end("file is longer");
      exitStatus = 1;
    } else {
      console.end("identical   ");
    }
    return;
  }
  // An interrupted, damaged or failed extraction leaves nothing behind.
  setPartialOutput(out.directory(), out.temporaryName().c_str());
  console.begin("Extracting ", filename, filesize);
  if (!decodingFile(reader, filename, [&] { reader.extract(out); })) {
    out.discard();
    setPartialOutput(-1, nullptr);
    return;
  }
  if (reader.hasChecksums()) {
    Attributes kept = entry.attributes;
    kept.mode &= modeBits;
    out.setAttributes(kept);
  }
  // The data is decoded, so a file the system will not take (a full disk, a
  // name it refuses) costs only this file.
  try {
    out.commit(replacing);
  } catch (const Error& e) {
    if (e.systemCode() == 0) throw;
    setPartialOutput(-1, nullptr);
    console.end("not extracted");
    systemError(filename, e.systemCode());
    exitStatus = 1;
    return;
  }
  setPartialOutput(-1, nullptr);
  console.end(replacing ? "replaced    " : "done        ");
  if (verbose && reader.hasChecksums())
    printf("    %s %s\n", modeText(entry.attributes.mode & modeBits).c_str(), timeText(entry.attributes.mtime).c_str());
}

// Standard output as -c keeps it for the archive or the members.
struct PipedOutput {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file{nullptr, fclose};
  std::optional<StdioSink> sink;

  // Takes fd over (leaving -1 behind); false if it is -1 already.
  bool open(int& fd) {
    if (fd < 0) return false;
    file.reset(fdopen(fd, "wb"));
    if (!file) throw Error::system("standard output", errno);
    fd = -1;
    sink.emplace(file.get(), "standard output");
    return true;
  }
  void finish() {
    if (file && fflush(file.get()) != 0) throw Error::system("standard output", errno);
  }
};

// Two inputs whose files would get one stored name (a/docs and b/docs both
// as docs/...) would make an archive whose second copy can never be
// extracted: refused, once for each pair of inputs, before anything is
// written. Stored names begin with their input's last component, so the
// pair's common name is that of either input.
void refuseCollisions(const std::vector<Listed>& paths, const std::vector<std::string>& inputs,
                      const std::vector<int>& bases) {
  std::unordered_map<std::string, int> firstInput;
  std::set<std::pair<int, int>> pairs;
  for (const Listed& f : paths) {
    const auto seen = firstInput.emplace(f.path.substr(size_t(bases[size_t(f.input)])), f.input);
    if (!seen.second) pairs.emplace(seen.first->second, f.input);
  }
  if (pairs.empty()) return;
  std::string message;
  for (const auto& [a, b] : pairs) {
    if (!message.empty()) message += '\n';
    const std::string& first = inputs[size_t(a)];
    message += printable(first) + " and " + printable(inputs[size_t(b)]) + " would both be stored as " +
               printable(first.substr(size_t(bases[size_t(a)])));
  }
  throw Error(ErrorKind::usage, message);
}

void Driver::compressFiles(int argc, char** argv, int firstInput, const char* archiveName, const WriterOptions& options) {
  ArchiveWriter writer(mem, console, options);
  pickKernel(writer);
  std::vector<Listed> paths;
  // "-" is standard input, spooled to a temporary file since the header
  // needs its size; it stands alone, after the archive's name unless -c.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> spool(nullptr, fclose);
  int dashes = 0;
  for (int i = firstInput; i < argc; ++i) dashes += strcmp(argv[i], "-") == 0;
  if (dashes) {
    if (archiveOut < 0 && argc == 2) throw Error(ErrorKind::usage, "- reads standard input: name the archive before it, or give -c");
    if (dashes > 1 || strcmp(argv[argc - 1], "-") != 0 || argc - 1 != (archiveOut < 0 ? 2 : 1))
      throw Error(ErrorKind::usage, "- reads standard input and must be the only input");
    spool.reset(tmpfile());
    if (!spool) throw Error::system("a temporary file", errno);
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, stdin)) > 0)
      if (fwrite(buffer, 1, n, spool.get()) != n) throw Error::system("a temporary file", errno);
    if (ferror(stdin)) throw Error::system("standard input", errno);
    if (fflush(spool.get()) != 0) throw Error::system("a temporary file", errno);
    // Stored with the mode a new file of this user would get.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fileno(spool.get()), 0666 & ~mask);
    const int64_t size = int64_t(ftello(spool.get()));
    StdioSource contents(spool.get(), "a temporary file");
    if (writer.add(stdinName.c_str(), size, "standard input", &contents) != Refusal::none)
      throw Error(ErrorKind::usage, "standard input: too large (2 GiB or more) or --name holds a TAB, CR, LF or 0x1A byte");
    paths.push_back({"-", size, argc - 1});
    firstInput = argc;
  }
  // An archive written into a tree it archives must not swallow its older
  // self (nor itself: its temporary file is only made after the walk).
  struct stat existing;
  const bool archiveExists = archiveOut >= 0 ? fstat(archiveOut, &existing) == 0 && S_ISREG(existing.st_mode)
                                             : stat(archiveName, &existing) == 0;
  std::vector<std::string> inputs(static_cast<size_t>(argc));  // each input as walked, and
  std::vector<int> bases(static_cast<size_t>(argc), 0);         // where its stored names begin
  for (int i = firstInput; i < argc; ++i) {
    files::Path copy(mem, argv[i]);
    char* s = copy.data();
    for (char* q = s; *q; ++q)
      if (*q == '\\') *q = '/';
    int len = int(strlen(s));
    while (len > 0 && s[len - 1] == '/') s[--len] = 0;
    // "." and ".." have no name to store (and ".." would be refused on
    // extraction): the directory goes under the name it really has.
    std::optional<files::Path> real;
    if (endsInDots(s)) {
      const std::string resolved = resolvedPath(s);
      if (!resolved.empty()) {
        s = real.emplace(mem, resolved.c_str()).data();
        len = int(strlen(s));
      }
    }
    int base = 0;
    for (int j = 0; j < len; ++j)
      if (s[j] == '/') base = j + 1;
    if (base == 0 && len > 1 && s[1] == ':') base = 2;
    inputs[size_t(i)] = s;
    bases[size_t(i)] = base;
    const Walk how = {base, i, archiveExists, existing.st_dev, existing.st_ino};
    const WalkResult found = expand(writer, paths, s, how);
    if (found.refused) exitStatus = 1;
    if (found.listed == 0 && found.refused == 0 && found.leftOut == 0 && (i > 1 || argc == 2)) {
      struct stat st;
      const bool directory = stat(s, &st) == 0 && S_ISDIR(st.st_mode);
      warn("%s: %s, skipping...\n", printable(s).c_str(), directory ? "no files in it" : "not found");
      exitStatus = 1;
    }
  }
  if (writer.files() == 0) throw Error(ErrorKind::usage, "Nothing to compress\n");
  refuseCollisions(paths, inputs, bases);
  // The archive is written under a temporary name and moved into place at
  // the end, so a failed or interrupted run leaves any old archive as it was.
  std::optional<files::ArchiveFile> archive;
  PipedOutput piped;
  if (piped.open(archiveOut)) {
    writer.start(*piped.sink);
    printf("Creating an archive on standard output with %d file(s)...\n", writer.files());
  } else {
    archive.emplace(archiveName);
    setPartialArchive(archive->partialPath().c_str());
    writer.start(*archive);
    printf("Creating archive %s with %d file(s)...\n", printable(archiveName).c_str(), writer.files());
  }
  const auto input = [&](const Listed& f) {
    return f.path == "-" ? files::InputFile(dup(fileno(spool.get())), "standard input") : files::InputFile(f.path);
  };
  if (options.blockSize) {
    // The blocks take the files' bytes as they come: one line for the run.
    if (writer.blocks()) describeBlocks(writer.blocks(), options.blockSize, writer.blockThreads(), options.threads);
    console.wholeRun(writer.inputBytes());
    console.begin("", "All files", long(writer.inputBytes()));
    for (int k = 0; k < writer.files(); ++k) {
      files::InputFile in = input(paths[size_t(writer.listedAt(k))]);
      writer.compressNext(in, in.attributes());
    }
  } else {
    for (int k = 0; k < writer.files(); ++k) {
      const Listed& f = paths[size_t(writer.listedAt(k))];
      files::InputFile in = input(f);
      console.begin("", f.path == "-" ? "standard input" : f.path.c_str(), long(f.size));
      const int64_t started = clockMs();
      const int64_t coded = writer.compressNext(in, in.attributes());
      char size[24];
      snprintf(size, sizeof size, "%-12ld", long(coded));
      console.end(size);
      if (verbose)
        printf("    %.1f%% of its size, %.2f sec\n", f.size ? 100.0 * double(coded) / double(f.size) : 0.0,
               double(clockMs() - started) / 1000.0);
    }
  }
  const int64_t size = writer.finish();
  if (options.blockSize) {
    char text[24];
    snprintf(text, sizeof text, "%-12ld", long(size));
    console.end(text);
  }
  if (verbose && writer.copies())
    printf("%d file(s) of %ld bytes stored as copies of identical earlier ones\n", writer.copies(),
           long(writer.copiedBytes()));
  printf("%ld -> %ld\n", long(writer.inputBytes()), long(size));
  if (archive) {
    archive->commit();
    setPartialArchive(nullptr);
  }
  piped.finish();
}

// The archive of a run that reads one, and how errors name it.
struct OpenArchive {
  files::InputFile file;
  ReaderOptions options;
  OpenArchive(const char* name, const ReaderOptions& o) : file(name), options(o) { options.name = name; }
};

// Whether a stored name is one of the members named, or lies below one.
bool selected(const std::string& stored, const std::vector<std::string>& members) {
  if (members.empty()) return true;
  for (const std::string& m : members)
    if (stored.compare(0, m.size(), m) == 0 && (stored.size() == m.size() || stored[m.size()] == '/')) return true;
  return false;
}

void Driver::extractFiles(int argc, char** argv, const char* archiveName) {
  OpenArchive archive(archiveName, readerOptions());
  ArchiveReader reader(mem, archive.file, console, archive.options);
  pickKernel(reader);
  printf("Extracting %d file(s) from %s -%d\n", reader.files(), printable(archiveName).c_str(), reader.level());
  const std::vector<Entry>& entries = reader.entries();
  noteNoChecksums(reader, archiveName);
  readingBlocks(reader, entries);
  // With -c the members' bytes go to standard output, one after the other.
  PipedOutput piped;
  const bool pipe = piped.open(archiveOut);
  // Names after the target directory (after the archive, with -c) select
  // members, and the trees below named directories; each must name
  // something.
  std::vector<std::string> members;
  for (int i = pipe ? 2 : 3; i < argc; ++i) {
    std::string m = argv[i];
    while (m.size() > 1 && m.back() == '/') m.pop_back();
    members.push_back(m);
  }
  size_t last = entries.size();  // one past the last member to extract
  if (!members.empty()) {
    for (const std::string& m : members) {
      bool found = false;
      for (const Entry& e : entries) found = found || selected(e.name, {m});
      if (!found) {
        warn("%s: not in the archive\n", printable(m).c_str());
        exitStatus = 1;
      }
    }
    while (last > 0 && !selected(entries[last - 1].name, members)) --last;
  }
  files::Path dir(mem);
  if (pipe) {
    // No directory: nothing is written below one.
  } else if (argc > 2) {
    dir += argv[2];
  } else {
    files::Path copy(mem, archiveName);
    char* s = copy.data();
    int i = int(strlen(s)) - 1;
    for (; i >= 0; --i) {
      if (s[i] == '/' || s[i] == '\\') {
        s[i] = 0;
        break;
      }
      if (i == 1 && s[i] == ':') {
        s[i + 1] = 0;
        break;
      }
    }
    dir += i < 0 ? "." : s;
  }
  const char* d = dir.c_str();
  if (d[0] && !(strlen(d) == 2 && d[1] == ':')) dir += "/";
  // The stream is one: members are reached by decoding those before them,
  // and nothing after the last one needs decoding.
  size_t i = 0;
  try {
    for (; i < last; ++i) {
      const Entry& e = entries[i];
      if (!selected(e.name, members)) {
        decodingFile(reader, e.name.c_str(), [&] { reader.skip(); });
        continue;
      }
      if (pipe) {
        console.begin("Extracting ", e.name.c_str(), long(e.size));
        if (decodingFile(reader, e.name.c_str(), [&] { reader.extract(*piped.sink); })) console.end("done        ");
        continue;
      }
      files::Path target(mem, dir.c_str());
      target += e.name.c_str();
      if (const char* refusal = refusedName(e.name)) {
        warn("%s: %s\n", printable(e.name).c_str(), refusal);
        skipFile(reader, target.c_str(), long(e.size));
      } else {
        decompress(reader, e, dir.c_str(), target.c_str());
      }
    }
  } catch (const Error&) {
    // What ends the run mid-archive leaves the files after it unextracted.
    int left = 0;
    for (size_t j = i + 1; j < last; ++j) left += selected(entries[j].name, members);
    console.interrupt();
    if (left) warn("%d more file(s) not extracted\n", left);
    throw;
  }
  reader.close();
  piped.finish();
}

void Driver::listArchive(const char* archiveName) {
  OpenArchive archive(archiveName, readerOptions());
  ArchiveReader reader(mem, archive.file, console, archive.options);
  pickKernel(reader);
  printf("Listing %d file(s) of %s -%d\n", reader.files(), printable(archiveName).c_str(), reader.level());
  int64_t total = 0;
  const std::vector<Entry>& entries = reader.entries();
  for (const Entry& e : entries) {
    const std::string copy = e.copyOf >= 0 ? " (copy of " + printable(entries[size_t(e.copyOf)].name) + ")" : "";
    // Only an archive with checksums keeps modes and times.
    if (reader.hasChecksums())
      printf("%12ld %s %s %s%s\n", long(e.size), modeText(e.attributes.mode).c_str(),
             timeText(e.attributes.mtime).c_str(), printable(e.name).c_str(), copy.c_str());
    else
      printf("%12ld %s\n", long(e.size), printable(e.name).c_str());
    total += e.size;
  }
  const long packed = long(archive.file.size());
  if (total > 0)
    printf("%12ld bytes in all, %ld in the archive (%.1f%%)\n", long(total), packed, 100.0 * double(packed) / double(total));
  else
    printf("%12ld bytes in all, %ld in the archive\n", long(total), packed);
  if (reader.blocks()) printf("in %d block(s) of %s\n", reader.blocks(), sizeText(reader.blockSize()).c_str());
  puts(reader.hasChecksums() ? "carries checksums" : "carries no checksums");
  reader.close();
}

void Driver::testArchive(const char* archiveName) {
  OpenArchive archive(archiveName, readerOptions());
  ArchiveReader reader(mem, archive.file, console, archive.options);
  pickKernel(reader);
  printf("Testing %d file(s) of %s -%d\n", reader.files(), printable(archiveName).c_str(), reader.level());
  const std::vector<Entry>& entries = reader.entries();
  noteNoChecksums(reader, archiveName);
  readingBlocks(reader, entries);
  for (const Entry& e : entries) {
    // What extraction would refuse counts against the archive here too.
    const char* refusal = refusedName(e.name);
    if (refusal) {
      warn("%s: %s\n", printable(e.name).c_str(), refusal);
      exitStatus = 1;
    }
    console.begin("Testing ", e.name.c_str(), long(e.size));
    if (decodingFile(reader, e.name.c_str(), [&] { reader.skip(); }))
      console.end(refusal ? "not extractable" : "ok          ");
  }
  reader.close();
}

// Takes "--" out of the names, and refuses anything before it that looks
// like an option, so that a mistyped option is never taken for a file name.
int takeOptionsEnd(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--") == 0) {
      for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
      return argc - 1;
    }
    if (argv[i][0] == '-' && argv[i][1])  // "-" alone is standard input
      badOption(printable(argv[i]) + " stands among the names: options come first, and -- goes before a name that starts with -");
  }
  return argc;
}

// What "dir.vemrik" is made of for a directory given as "dir/", ".", or
// "..": beside the directory, not a hidden ".vemrik" inside it.
std::string archiveBaseName(const char* arg) {
  std::string name(arg);
  while (name.size() > 1 && (name.back() == '/' || name.back() == '\\')) name.pop_back();
  if (endsInDots(name.c_str())) {
    const std::string resolved = resolvedPath(name.c_str());
    if (!resolved.empty() && resolved != "/") name = resolved;
  }
  return name;
}

// A thread count as -T or VEMRIK_THREADS give it: decimal digits, 0 for
// every processor this process may run on; at most maxThreads. -1 if text is
// not such a count.
int threadCount(const char* text) {
  if (!*text || strlen(text) > 6) return -1;
  for (const char* p = text; *p; ++p)
    if (*p < '0' || *p > '9') return -1;
  const int n = atoi(text);
  const int all = usableProcessors();
  return std::min(n == 0 ? all : n, std::max(maxThreads, all));
}

// A size as -B and --memory give it: decimal digits and an optional K, M or
// G (binary units); -1 if text is not such a size or exceeds most.
int64_t sizeValue(const char* text, int64_t most) {
  int64_t n = 0;
  const char* p = text;
  for (; *p >= '0' && *p <= '9'; ++p) {
    n = n * 10 + (*p - '0');
    if (n > most) return -1;
  }
  if (p == text) return -1;
  const char unit = char(*p | 0x20);
  const int shift = !*p ? 0 : unit == 'k' ? 10 : unit == 'm' ? 20 : unit == 'g' ? 30 : -1;
  if (shift < 0 || (*p && p[1]) || n > most >> shift) return -1;
  return n << shift;
}

[[noreturn]] void badThreads(const char* given) {
  throw Error(ErrorKind::usage, "-T takes a number of threads, 0 for every processor (not \"" + printable(given) + "\")");
}

void Driver::run(int argc, char** argv, bool& pause) {
  installInterruptCleanup();
  pause = argc == 2;
  bool extract = false, levelGiven = false;
  char action = 0;  // 'l' lists, 't' tests
  WriterOptions options;
  options.threads = usableProcessors();
  options.order = FileOrder::forRatio;
  bool blocks = false;
  if (const char* env = getenv("VEMRIK_THREADS")) {
    const int n = threadCount(env);
    if (n < 0) {
      warn("VEMRIK_THREADS=%s is not a number of threads; ignored\n", printable(env).c_str());
    } else {
      options.threads = n;
    }
  }
  if (const char* name = getenv("VEMRIK_KERNEL")) kernel = name;
  // Options, in any order, before the names.
  bool toStdout = false, quiet = false;
  while (argc > 1 && argv[1][0] == '-' && strcmp(argv[1], "--") != 0 && strcmp(argv[1], "-") != 0) {
    const char* opt = argv[1];
    int taken = 1;
    if (strcmp(opt, "-h") == 0 || strcmp(opt, "--help") == 0) {
      pause = false;
      printHelp();
      return;
    }
    if (strcmp(opt, "-V") == 0 || strcmp(opt, "--version") == 0) {
      pause = false;
      printf("vemrik %s\n", version());
      return;
    }
    if (strcmp(opt, "-f") == 0 || strcmp(opt, "--force") == 0) {
      force = true;
    } else if (strcmp(opt, "-c") == 0 || strcmp(opt, "--stdout") == 0) {
      toStdout = true;
    } else if (strcmp(opt, "-q") == 0 || strcmp(opt, "--quiet") == 0) {
      quiet = true;
    } else if (strcmp(opt, "-v") == 0 || strcmp(opt, "--verbose") == 0) {
      verbose = true;
    } else if (strcmp(opt, "--keep-order") == 0) {
      options.order = FileOrder::given;
    } else if (strncmp(opt, "--name=", 7) == 0) {
      stdinName = opt + 7;
    } else if (strncmp(opt, "-T", 2) == 0 || strncmp(opt, "--threads=", 10) == 0) {
      const char* value = opt[1] == 'T' ? opt + 2 : opt + 10;
      if (opt[1] == 'T' && !*value) {
        if (argc < 3) badThreads("");
        value = argv[2];
        taken = 2;
      }
      options.threads = threadCount(value);
      if (options.threads < 0) badThreads(value);
    } else if (strncmp(opt, "-B", 2) == 0 || strcmp(opt, "--blocks") == 0 || strncmp(opt, "--blocks=", 9) == 0) {
      const char* value = opt[1] == 'B' ? opt + 2 : opt[8] ? opt + 9 : "";
      blocks = true;
      if (*value) {
        options.blockSize = sizeValue(value, maxBlockSize);
        if (options.blockSize < minBlockSize)
          throw Error(ErrorKind::usage,
                      "-B takes a block size from 1K to 1G, with K, M or G (not \"" + printable(value) + "\")");
      }
    } else if (strncmp(opt, "--memory=", 9) == 0) {
      memoryLimit = sizeValue(opt + 9, int64_t(1) << 50);
      if (memoryLimit <= 0)
        throw Error(ErrorKind::usage, "--memory takes a size, with K, M or G (not \"" + printable(opt + 9) + "\")");
    } else if (!opt[1] || opt[2]) {
      badOption("unknown option " + printable(opt));
    } else if (opt[1] >= '0' && opt[1] <= '9') {
      options.level = opt[1] - '0';
      levelGiven = true;
    } else if (opt[1] == 'd' || opt[1] == 'l' || opt[1] == 't') {
      const char mode = opt[1] == 'd' ? 'd' : opt[1];
      const char had = extract ? 'd' : action;
      if (had && had != mode) throw Error(ErrorKind::usage, "-d, -l and -t exclude each other");
      if (mode == 'd')
        extract = true;
      else
        action = mode;
    } else {
      badOption("unknown option " + printable(opt));
    }
    argc -= taken;
    argv += taken;
    pause = false;
  }
  if (argc > 1 && strcmp(argv[1], "--") == 0) pause = false;
  argc = takeOptionsEnd(argc, argv);
  if (argc < 2) {
    printUsage();
    quit();
  }

  if (blocks && !options.blockSize) options.blockSize = defaultBlockSize(options.level);
  // A fair share of the memory free now, unless --memory says.
  if (!memoryLimit) memoryLimit = std::max(availableMemory() / 2, 1LL << 30);
  options.memory = memoryLimit;
  readerThreads = options.threads;
  const char* const forceAlone = "-f replaces files on extraction only";
  if (force && action) throw Error(ErrorKind::usage, forceAlone);
  if (toStdout && action) throw Error(ErrorKind::usage, "-c writes an archive or members, so it goes with neither -l nor -t");
  // With -c the archive or the members have standard output to themselves
  // and every line goes to standard error; -q drops the lines.
  fflush(stdout);
  if (toStdout) {
    archiveOut = dup(1);
    dup2(2, 1);
  }
  if (quiet) {
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, 1);
      close(null);
    }
  }
  console.recheckTerminal();
  if (action == 'l') {
    for (int i = 1; i < argc; ++i) listArchive(argv[i]);
    return;
  }
  if (action == 't') {
    for (int i = 1; i < argc; ++i) testArchive(argv[i]);
  } else {
    files::Path archiveName(mem);
    const size_t argLen = strlen(argv[1]);
    const bool archiveNamed = argLen > 7 && argv[1][argLen - 7] == '.' && equals(argv[1] + argLen - 6, "vemrik");
    if (extract || (archiveNamed && !levelGiven)) {
      archiveName += argv[1];
      extractFiles(argc, argv, archiveName.c_str());
    } else if (force) {
      throw Error(ErrorKind::usage, forceAlone);
    } else if (archiveOut >= 0) {
      if (isatty(archiveOut)) throw Error(ErrorKind::usage, "-c would write the archive to a terminal; send it to a file or a pipe");
      compressFiles(argc, argv, 1, nullptr, options);
    } else if (archiveNamed) {
      // "-5 new.vemrik files...": the first name is only the archive to make.
      archiveName += argv[1];
      compressFiles(argc, argv, 2, archiveName.c_str(), options);
    } else {
      archiveName += archiveBaseName(argv[1]).c_str();
      archiveName += ".vemrik";
      compressFiles(argc, argv, 1, archiveName.c_str(), options);
    }
  }
  printf("Time %1.2f sec, used %lld bytes of memory\n", double(clockMs() - startClock) / 1000.0,
         static_cast<long long>(mem.peak()));
}

}  // namespace
}  // namespace vemrik::cli

int main(int argc, char** argv) {
  using namespace vemrik;
  // Off a terminal too, each result line reaches a log as it is made, not
  // when the buffer fills or the run ends.
  if (!cli::isTerminal(stdout)) setvbuf(stdout, nullptr, _IOLBF, 0);
  bool pause = false;
  cli::Driver driver;
  int status = 1;
  try {
    driver.run(argc, argv, pause);
    status = driver.exitStatus;
  } catch (const Error& e) {
    driver.console.interrupt();
    if (e.systemCode() != 0) cli::systemError(e.file().c_str(), e.systemCode());
    if (*e.what()) cli::warn("%s\n", e.what());
  } catch (const std::bad_alloc&) {
    cli::warn("Out of memory\n");
  }
  if (pause) {
    puts("\nClose this window or press ENTER to continue...");
    getchar();
  }
  return status;
}
