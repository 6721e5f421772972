// The command-line driver: options, the archive header, the one coder of the
// run, and the per-file loop; every fatal error ends here as a message text.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/expand.h"
#include "app/filecoder.h"
#include "app/header.h"
#include "coder/encoder.h"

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

// The text from the start of a copied header to the first NUL is the name
// list; parsing replaces delimiters by NUL in place.
void run(int argc, char** argv, bool& pause) {
  pause = argc <= 2;
  bool extract = false;
  if (argc > 1 && argv[1][0] == '-' && argv[1][1] && !argv[1][2]) {
    const char opt = argv[1][1];
    if (opt >= '0' && opt <= '9')
      level = opt - '0';
    else if (opt == 'd')
      extract = true;
    else
      quit("Valid options are -0 through -9 or -d\n");
    --argc;
    ++argv;
    pause = false;
  }
  if (argc < 2) {
    printUsage();
    quit();
  }

  String archiveName(argv[1]);
  Mode mode = COMPRESS;
  const size_t argLen = strlen(argv[1]);
  if (extract || (argLen > 7 && argv[1][argLen - 7] == '.' && equals(argv[1] + argLen - 6, "vemrik")))
    mode = DECOMPRESS;
  else
    archiveName += ".vemrik";

  String header, names;
  int files = 0;
  Array<char*> fname(1);
  Array<long> fsize(1);
  FILE* archive = nullptr;

  if (mode == COMPRESS) {
    for (int i = 1; i < argc; ++i) {
      String copy(argv[i]);
      char* s = copy.data();
      for (char* q = s; *q; ++q)
        if (*q == '\\') *q = '/';
      int len = int(strlen(s));
      while (len > 0 && s[len - 1] == '/') s[--len] = 0;
      int base = 0;
      for (int j = 0; j < len; ++j)
        if (s[j] == '/') base = j + 1;
      if (base == 0 && len > 1 && s[1] == ':') base = 2;
      const int reported = skippedByPutsize;
      const int n = expand(header, names, s, base);
      if (n == 0 && reported == skippedByPutsize && (i > 1 || argc == 2)) {
        printf("%s: not found, skipping...\n", s);
        exitStatus = 1;
      }
      files += n;
    }
    if (files == 0) quit("Nothing to compress\n");
    archive = fopen(archiveName.c_str(), "wb+");
    if (!archive) {
      systemError(archiveName.c_str());
      quit();
    }
    fprintf(archive, "vemrik -%d\r\n%s\x1a", level, header.c_str());
    if (fflush(archive) != 0) {
      systemError(archiveName.c_str());
      quit();
    }
    printf("Creating archive %s with %d file(s)...\n", archiveName.c_str(), files);

    fname.resize(files);
    fsize.resize(files);
    rewind(archive);
    getline(archive);
    char* name = names.data();
    for (int i = 0; i < files; ++i) {
      const char* line = getline(archive);
      fsize[i] = line ? atol(line) : 0;
      fname[i] = name;
      name = strchr(name, '\n');
      *name++ = 0;
    }
    fseek(archive, 0, SEEK_END);
  } else {
    archive = fopen(archiveName.c_str(), "rb+");
    if (!archive) {
      systemError(archiveName.c_str());
      quit();
    }
    const char* first = getline(archive);
    if (!first || strncmp(first, "vemrik -", 8) != 0) {
      printf("%s: not a %s file\n", archiveName.c_str(), "vemrik");
      quit();
    }
    level = first[8] - '0';
    if (level < 0 || level > 9) level = 5;
    while (getline(archive)) ++files;
    printf("Extracting %d file(s) from %s -%d\n", files, archiveName.c_str(), level);

    const long headerLength = ftell(archive);
    names.resize(int(headerLength + 4));
    for (int i = 0; i < 4; ++i) names[int(headerLength) + i] = 0;
    rewind(archive);
    const size_t got = fread(names.data(), 1, size_t(headerLength), archive);
    (void)got;
    fname.resize(files);
    fsize.resize(files);
    char* p = names.data();
    const auto corrupted = [&](const char* at) {
      printf("%s: header corrupted at %d\n", archiveName.c_str(), int(at - names.data()));
      quit();
    };
    while (*p && *p != '\r') ++p;
    if (*p) ++p;
    for (int i = 0; i < files; ++i) {
      if (!*p) corrupted(p);
      char* sizeText = p + 1;
      fsize[i] = atol(sizeText);
      while (*p && *p != '\t') ++p;
      if (!*p) corrupted(p);
      fname[i] = ++p;
      while (*p && *p != '\r') ++p;
      if (!*p) corrupted(p);
      *p++ = 0;
      if (fsize[i] < 0 || fsize[i] >= 0x80000000L) corrupted(sizeText);
    }
  }

  buf.setSize(1 << (19 + level));
  long total = 0;
  for (int i = 0; i < files; ++i) total += fsize[i];
  Encoder en(mode, archive);

  if (mode == COMPRESS) {
    for (int i = 0; i < files; ++i) compress(fname[i], fsize[i], en);
    en.flush();
    if (fflush(archive) != 0 || ferror(archive)) {
      systemError(archiveName.c_str());
      quit();
    }
    printf("%ld -> %ld\n", total, ftell(archive));
  } else {
    String dir;
    if (argc > 2) {
      dir += argv[2];
    } else {
      String copy(archiveName.c_str());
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
    for (int i = 0; i < files; ++i) {
      String target(dir.c_str());
      target += fname[i];
      if (!safeStoredName(fname[i])) {
        printf("%s: refusing a name that leads outside the target directory\n", fname[i]);
        skipFile(target.c_str(), fsize[i], en);
      } else {
        decompress(target.c_str(), fsize[i], en);
      }
    }
  }
  if (fclose(archive) != 0) {
    systemError(archiveName.c_str());
    quit();
  }
  printf("Time %1.2f sec, used %lld bytes of memory\n", double(clockMs() - programChecker.startClock) / 1000.0,
         static_cast<long long>(programChecker.peakBytes));
}

}  // namespace

int main(int argc, char** argv) {
  bool pause = false;
  try {
    run(argc, argv, pause);
  } catch (const char* message) {
    if (message) puts(message);
    exitStatus = 1;
  }
  if (pause) {
    puts("\nClose this window or press ENTER to continue...");
    getchar();
  }
  return exitStatus;
}
