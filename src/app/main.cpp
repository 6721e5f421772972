// The command-line driver: options, the archive's file list, and the loop
// over its files, on the library's public interface. Every message of the
// program is printed here; every fatal error ends here as an Error.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>

#include "app/expand.h"
#include "app/names.h"
#include "app/platform.h"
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

// The answer to anything that starts with '-' and is not an option.
const char* const kValidOptions = "Valid options are -0 through -9 or -d\n";

// The usage text and what it leaves out: the options beyond the original
// forms and the exit statuses.
void printHelp() {
  printUsage();
  printf(
      "More (one option at most, before the names; -- ends the options):\n"
      "  vemrik -l archive.vemrik           (list names, sizes and level)\n"
      "  vemrik -t archive.vemrik           (test: decode everything, write nothing)\n"
      "  vemrik -level new.vemrik files...  (creates new.vemrik)\n"
      "  vemrik -h, --help                  (this text)\n"
      "  vemrik -V, --version               (name and version)\n"
      "  vemrik -level -- -name             (compresses a file named -name)\n"
      "\n"
      "Exit status: 0 when all was done, 1 after an error, a skipped file or a difference.\n");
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
[[noreturn]] void quit() { throw Error(std::string()); }

// Prints the system error text for name on standard error, after flushing
// what standard output holds so the two appear in order.
void systemError(const char* name, int code) {
  fflush(stdout);
  fprintf(stderr, "%s: %s\n", printable(name).c_str(), strerror(code));
}

// Progress counts are rewritten in place, on a terminal only (elsewhere the
// backspaces would fill logs); notes are printed as they come.
class Console : public Events {
  const bool live = isTerminal(stdout);

 public:
  void starting(const char* path, int64_t size) override { printf("%s %ld -> ", printable(path).c_str(), long(size)); }
  void progress(int64_t n) override {
    if (!live) return;
    printf("%12d\b\b\b\b\b\b\b\b\b\b\b\b", int(n));
    fflush(stdout);
  }
  void note(const char* text) override { fputs(text, stdout); }
};

class Driver {
  MemoryAccount mem;
  Console console;
  const int64_t startClock;
  const unsigned modeBits = OutputFile::restoredModeBits();

  // Errors met while decoding a file's data name the file; the run then
  // stops, since nothing decoded later can be right.
  template <class F>
  void decodingFile(const char* filename, F body) {
    try {
      body();
    } catch (const Error& e) {
      if (e.systemCode() == 0 && *e.what()) printf("\n%s: %s\n", printable(filename).c_str(), e.what());
      if (e.systemCode() != 0) throw;
      quit();
    }
  }

  void skipFile(ArchiveReader& reader, const char* filename, long filesize) {
    printf("Skipping %s %ld -> ", printable(filename).c_str(), filesize);
    decodingFile(filename, [&] { reader.skip(); });
    puts("not extracted");
    exitStatus = 1;
  }

  void decompress(ArchiveReader& reader, const Entry& entry, const char* dir, const char* filename);
  void compressFiles(int argc, char** argv, int firstInput, const char* archiveName, int level);
  void extractFiles(int argc, char** argv, const char* archiveName);
  void listArchive(const char* archiveName);
  void testArchive(const char* archiveName);

 public:
  int exitStatus = 0;
  Driver();
  void run(int argc, char** argv, bool& pause);
};

int64_t clockMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

Driver::Driver() : startClock(clockMs()) {}

void noteNoChecksums(const ArchiveReader& reader, const char* archiveName) {
  if (!reader.hasChecksums())
    printf("%s: carries no checksums, so damage may go unnoticed\n", printable(archiveName).c_str());
}

// Says which directories a file's extraction created: each one up to a few,
// then how many more and the deepest, so that a name thousands of levels deep
// prints in proportion to its length.
class DirectoryNotes {
  static constexpr int kShown = 8;
  int made = 0;
  std::string deepest;

 public:
  void operator()(const std::string& path) {
    if (++made <= kShown)
      printf("Created directory %s\n", printable(path).c_str());
    else
      deepest = path;
  }
  // Once the file's directories are made.
  void finish() const {
    if (made > kShown) printf("Created %d more directories, down to %s\n", made - kShown, printable(deepest).c_str());
  }
};

// Compares with an existing file, or creates the file (and its missing
// directories), or drops the data when it cannot be created. The stored
// name's directories below dir are never reached through links.
void Driver::decompress(ArchiveReader& reader, const Entry& entry, const char* dir, const char* filename) {
  const long filesize = long(entry.size);
  int parent = -1;
  std::string leaf;
  DirectoryNotes notes;
  const auto announce = [&notes](const std::string& path) { notes(path); };
  Reach reach = reachParent(dir, entry.name, false, &parent, &leaf, announce);
  if (reach == Reach::ok) {
    std::FILE* f = openExisting(parent, leaf);
    if (!f && errno != ENOENT) {
      reach = errno == ELOOP ? Reach::link : Reach::failed;
      const int e = errno;
      ::close(parent);
      errno = e;
    }
    if (f) {
      ::close(parent);
      printf("Comparing %s %ld -> ", printable(filename).c_str(), filesize);
      Comparison result = Comparison::identical;
      decodingFile(filename, [&] { result = reader.compare(f); });
      if (result == Comparison::differ) {
        exitStatus = 1;
      } else if (result == Comparison::fileIsLonger) {
        puts("file is longer");
        exitStatus = 1;
      } else {
        puts("identical   ");
      }
      fclose(f);
      return;
    }
  }

  OutputFile out;
  bool created = reach == Reach::ok && out.create(parent, leaf);
  if (!created && reach != Reach::link) {
    // Create every missing directory on the way, then try once more.
    Text name(mem, filename);
    reach = reachParent(dir, entry.name, true, &parent, &leaf, announce);
    notes.finish();
    created = reach == Reach::ok && out.create(parent, leaf);
  }
  if (!created) {
    if (reach == Reach::link)
      printf("%s: refusing to follow a link inside the target directory\n", printable(filename).c_str());
    else
      systemError(filename, errno);
    skipFile(reader, filename, filesize);
    return;
  }
  printf("Extracting %s %ld -> ", printable(filename).c_str(), filesize);
  // An interrupted, damaged or failed extraction leaves nothing behind.
  decodingFile(filename, [&] { reader.extract(out.stream()); });
  if (reader.hasChecksums()) out.setAttributes(entry.mode & modeBits, entry.mtime, entry.mtimeNanos);
  // The data is decoded, so a file the system will not take (a full disk, a
  // name it refuses) costs only this file.
  if (!out.commit()) {
    const int e = errno;
    puts("not extracted");
    systemError(filename, e);
    exitStatus = 1;
    return;
  }
  puts("done        ");
}

void Driver::compressFiles(int argc, char** argv, int firstInput, const char* archiveName, int level) {
  ArchiveWriter writer(mem, level, console);
  for (int i = firstInput; i < argc; ++i) {
    Text copy(mem, argv[i]);
    char* s = copy.data();
    for (char* q = s; *q; ++q)
      if (*q == '\\') *q = '/';
    int len = int(strlen(s));
    while (len > 0 && s[len - 1] == '/') s[--len] = 0;
    // "." and ".." have no name to store (and ".." would be refused on
    // extraction): the directory goes under the name it really has.
    std::optional<Text> real;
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
    const WalkResult found = expand(writer, s, base);
    if (found.refused) exitStatus = 1;
    if (found.listed == 0 && found.refused == 0 && found.leftOut == 0 && (i > 1 || argc == 2)) {
      printf("%s: not found, skipping...\n", printable(s).c_str());
      exitStatus = 1;
    }
  }
  if (writer.files() == 0) throw Error("Nothing to compress\n");
  // The archive is written under a temporary name and moved into place at
  // the end, so a failed or interrupted run leaves any old archive as it was.
  writer.create(archiveName);
  setPartialArchive(writer.partialPath());
  printf("Creating archive %s with %d file(s)...\n", printable(archiveName).c_str(), writer.files());
  for (int i = 0; i < writer.files(); ++i) printf("%-12ld\n", long(writer.compressNext()));
  const int64_t size = writer.finish();
  printf("%ld -> %ld\n", long(writer.inputBytes()), long(size));
  writer.close();
  setPartialArchive(nullptr);
}

void Driver::extractFiles(int argc, char** argv, const char* archiveName) {
  ArchiveReader reader(mem, archiveName, console);
  printf("Extracting %d file(s) from %s -%d\n", reader.files(), printable(archiveName).c_str(), reader.level());
  const std::vector<Entry>& entries = reader.entries();
  noteNoChecksums(reader, archiveName);
  Text dir(mem);
  if (argc > 2) {
    dir += argv[2];
  } else {
    Text copy(mem, archiveName);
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
  for (const Entry& e : entries) {
    Text target(mem, dir.c_str());
    target += e.name.c_str();
    if (const char* refusal = refusedName(e.name)) {
      printf("%s: %s\n", printable(e.name).c_str(), refusal);
      skipFile(reader, target.c_str(), long(e.size));
    } else {
      decompress(reader, e, dir.c_str(), target.c_str());
    }
  }
  reader.close();
}

void Driver::listArchive(const char* archiveName) {
  ArchiveReader reader(mem, archiveName, console);
  printf("Listing %d file(s) of %s -%d\n", reader.files(), printable(archiveName).c_str(), reader.level());
  int64_t total = 0;
  for (const Entry& e : reader.entries()) {
    printf("%12ld %s\n", long(e.size), printable(e.name).c_str());
    total += e.size;
  }
  printf("%12ld bytes in all\n", long(total));
  puts(reader.hasChecksums() ? "carries checksums" : "carries no checksums");
  reader.close();
}

void Driver::testArchive(const char* archiveName) {
  ArchiveReader reader(mem, archiveName, console);
  printf("Testing %d file(s) of %s -%d\n", reader.files(), printable(archiveName).c_str(), reader.level());
  const std::vector<Entry>& entries = reader.entries();
  noteNoChecksums(reader, archiveName);
  for (const Entry& e : entries) {
    // What extraction would refuse counts against the archive here too.
    const char* refusal = refusedName(e.name);
    if (refusal) {
      printf("%s: %s\n", printable(e.name).c_str(), refusal);
      exitStatus = 1;
    }
    printf("Testing %s %ld -> ", printable(e.name).c_str(), long(e.size));
    decodingFile(e.name.c_str(), [&] { reader.skip(); });
    puts(refusal ? "not extractable" : "ok          ");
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
    if (argv[i][0] == '-') throw Error(kValidOptions);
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

void Driver::run(int argc, char** argv, bool& pause) {
  installInterruptCleanup();
  pause = argc == 2;
  bool extract = false, levelGiven = false;
  char action = 0;  // 'l' lists, 't' tests
  int level = 5;
  const char* opt = argc > 1 ? argv[1] : "";
  if (opt[0] == '-' && strcmp(opt, "--") != 0) {
    if (strcmp(opt, "-h") == 0 || strcmp(opt, "--help") == 0) {
      pause = false;
      printHelp();
      return;
    }
    if (strcmp(opt, "-V") == 0 || strcmp(opt, "--version") == 0) {
      pause = false;
      printf("vemrik %s\n", VEMRIK_VERSION);
      return;
    }
    if (!opt[1] || opt[2]) throw Error(kValidOptions);
    if (opt[1] >= '0' && opt[1] <= '9') {
      level = opt[1] - '0';
      levelGiven = true;
    } else if (opt[1] == 'd') {
      extract = true;
    } else if (opt[1] == 'l' || opt[1] == 't') {
      action = opt[1];
    } else {
      throw Error(kValidOptions);
    }
    --argc;
    ++argv;
    pause = false;
  }
  if (argc > 1 && strcmp(argv[1], "--") == 0) pause = false;
  argc = takeOptionsEnd(argc, argv);
  if (argc < 2) {
    printUsage();
    quit();
  }

  if (action == 'l') {
    for (int i = 1; i < argc; ++i) listArchive(argv[i]);
    return;
  }
  if (action == 't') {
    for (int i = 1; i < argc; ++i) testArchive(argv[i]);
  } else {
    Text archiveName(mem);
    const size_t argLen = strlen(argv[1]);
    const bool archiveNamed = argLen > 7 && argv[1][argLen - 7] == '.' && equals(argv[1] + argLen - 6, "vemrik");
    if (extract || (archiveNamed && !levelGiven)) {
      archiveName += argv[1];
      extractFiles(argc, argv, archiveName.c_str());
    } else if (archiveNamed) {
      // "-5 new.vemrik files...": the first name is only the archive to make.
      archiveName += argv[1];
      compressFiles(argc, argv, 2, archiveName.c_str(), level);
    } else {
      archiveName += archiveBaseName(argv[1]).c_str();
      archiveName += ".vemrik";
      compressFiles(argc, argv, 1, archiveName.c_str(), level);
    }
  }
  printf("Time %1.2f sec, used %lld bytes of memory\n", double(clockMs() - startClock) / 1000.0,
         static_cast<long long>(mem.peak()));
}

}  // namespace
}  // namespace vemrik::cli

int main(int argc, char** argv) {
  using namespace vemrik;
  bool pause = false;
  cli::Driver driver;
  int status = 1;
  try {
    driver.run(argc, argv, pause);
    status = driver.exitStatus;
  } catch (const Error& e) {
    if (!e.lead().empty()) fputs(e.lead().c_str(), stdout);
    if (e.systemCode() != 0) cli::systemError(e.file().c_str(), e.systemCode());
    if (*e.what()) puts(e.what());
  } catch (const std::bad_alloc&) {
    puts("Out of memory");
  }
  if (pause) {
    puts("\nClose this window or press ENTER to continue...");
    getchar();
  }
  return status;
}
