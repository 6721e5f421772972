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
#include <string>

#include "app/expand.h"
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

// The run ends; the reason has been printed.
[[noreturn]] void quit() { throw Error(std::string()); }

// Prints the system error text for name on standard error, after flushing
// what standard output holds so the two appear in order.
void systemError(const char* name, int code) {
  fflush(stdout);
  fprintf(stderr, "%s: %s\n", name, strerror(code));
}

// Progress counts are rewritten in place; notes are printed as they come.
class Console : public Events {
 public:
  void starting(const char* path, int64_t size) override { printf("%s %ld -> ", path, long(size)); }
  void progress(int64_t n) override {
    printf("%12d\b\b\b\b\b\b\b\b\b\b\b\b", int(n));
    fflush(stdout);
  }
  void note(const char* text) override { fputs(text, stdout); }
};

class Driver {
  MemoryAccount mem;
  Console console;
  const int64_t startClock;

  // Errors met while decoding a file's data name the file; the run then
  // stops, since nothing decoded later can be right.
  template <class F>
  void decodingFile(const char* filename, F body) {
    try {
      body();
    } catch (const Error& e) {
      if (e.systemCode() == 0 && *e.what()) printf("\n%s: %s\n", filename, e.what());
      if (e.systemCode() != 0) throw;
      quit();
    }
  }

  void skipFile(ArchiveReader& reader, const char* filename, long filesize) {
    printf("Skipping %s %ld -> ", filename, filesize);
    decodingFile(filename, [&] { reader.skip(); });
    puts("not extracted");
    exitStatus = 1;
  }

  void decompress(ArchiveReader& reader, const Entry& entry, const char* dir, const char* filename);
  void compressFiles(int argc, char** argv, const char* archiveName, int level);
  void extractFiles(int argc, char** argv, const char* archiveName);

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

void announceDirectory(const std::string& path) { printf("Created directory %s\n", path.c_str()); }

// Compares with an existing file, or creates the file (and its missing
// directories), or drops the data when it cannot be created. The stored
// name's directories below dir are never reached through links.
void Driver::decompress(ArchiveReader& reader, const Entry& entry, const char* dir, const char* filename) {
  const long filesize = long(entry.size);
  int parent = -1;
  std::string leaf;
  Reach reach = reachParent(dir, entry.name, false, &parent, &leaf, announceDirectory);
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
      printf("Comparing %s %ld -> ", filename, filesize);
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
    reach = reachParent(dir, entry.name, true, &parent, &leaf, announceDirectory);
    created = reach == Reach::ok && out.create(parent, leaf);
  }
  if (!created) {
    if (reach == Reach::link)
      printf("%s: refusing to follow a link inside the target directory\n", filename);
    else
      systemError(filename, errno);
    skipFile(reader, filename, filesize);
    return;
  }
  printf("Extracting %s %ld -> ", filename, filesize);
  // An interrupted, damaged or failed extraction leaves nothing behind.
  decodingFile(filename, [&] { reader.extract(out.stream()); });
  if (reader.hasChecksums()) out.setAttributes(entry.mode, entry.mtime, entry.mtimeNanos);
  if (!out.commit()) throw Error::system(filename, errno, "\n");
  puts("done        ");
}

void Driver::compressFiles(int argc, char** argv, const char* archiveName, int level) {
  ArchiveWriter writer(mem, level, console);
  for (int i = 1; i < argc; ++i) {
    Text copy(mem, argv[i]);
    char* s = copy.data();
    for (char* q = s; *q; ++q)
      if (*q == '\\') *q = '/';
    int len = int(strlen(s));
    while (len > 0 && s[len - 1] == '/') s[--len] = 0;
    int base = 0;
    for (int j = 0; j < len; ++j)
      if (s[j] == '/') base = j + 1;
    if (base == 0 && len > 1 && s[1] == ':') base = 2;
    const WalkResult found = expand(writer, s, base);
    if (found.refused) exitStatus = 1;
    if (found.listed == 0 && found.refused == 0 && found.leftOut == 0 && (i > 1 || argc == 2)) {
      printf("%s: not found, skipping...\n", s);
      exitStatus = 1;
    }
  }
  if (writer.files() == 0) throw Error("Nothing to compress\n");
  // The archive is written under a temporary name and moved into place at
  // the end, so a failed or interrupted run leaves any old archive as it was.
  writer.create(archiveName);
  setPartialArchive(writer.partialPath());
  printf("Creating archive %s with %d file(s)...\n", archiveName, writer.files());
  for (int i = 0; i < writer.files(); ++i) printf("%-12ld\n", long(writer.compressNext()));
  const int64_t size = writer.finish();
  printf("%ld -> %ld\n", long(writer.inputBytes()), long(size));
  writer.close();
  setPartialArchive(nullptr);
}

void Driver::extractFiles(int argc, char** argv, const char* archiveName) {
  ArchiveReader reader(mem, archiveName, console);
  printf("Extracting %d file(s) from %s -%d\n", reader.files(), archiveName, reader.level());
  const std::vector<Entry>& entries = reader.entries();
  if (!reader.hasChecksums()) printf("%s: carries no checksums, so damage may go unnoticed\n", archiveName);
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
    if (!safeStoredName(e.name.c_str())) {
      printf("%s: refusing a name that leads outside the target directory\n", e.name.c_str());
      skipFile(reader, target.c_str(), long(e.size));
    } else {
      decompress(reader, e, dir.c_str(), target.c_str());
    }
  }
  reader.close();
}

void Driver::run(int argc, char** argv, bool& pause) {
  installInterruptCleanup();
  pause = argc <= 2;
  bool extract = false;
  int level = 5;
  if (argc > 1 && argv[1][0] == '-' && argv[1][1] && !argv[1][2]) {
    const char opt = argv[1][1];
    if (opt >= '0' && opt <= '9')
      level = opt - '0';
    else if (opt == 'd')
      extract = true;
    else
      throw Error("Valid options are -0 through -9 or -d\n");
    --argc;
    ++argv;
    pause = false;
  }
  if (argc < 2) {
    printUsage();
    quit();
  }

  Text archiveName(mem, argv[1]);
  const size_t argLen = strlen(argv[1]);
  if (extract || (argLen > 7 && argv[1][argLen - 7] == '.' && equals(argv[1] + argLen - 6, "vemrik"))) {
    extractFiles(argc, argv, archiveName.c_str());
  } else {
    archiveName += ".vemrik";
    compressFiles(argc, argv, archiveName.c_str(), level);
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
