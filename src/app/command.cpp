// SPDX-License-Identifier: GPL-3.0-or-later
// Reading the command line: the options, in any order before the names, then
// the names, which say by their shape what the run does.
#include "app/command.h"

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/console.h"
#include "app/platform.h"

namespace vemrik::cli {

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
      "  vemrik [-level] -c <in >in.vemrik  (a filter, as tar -I 'vemrik -c' runs it)\n"
      "  vemrik -c -d <in.vemrik >in        (the filter's way back, as tar asks for it)\n"
      "  vemrik -d - dir <archive.vemrik    (the archive from standard input, -l -, -t -)\n"
      "  vemrik -u archive.vemrik files...  (adds a version to a block archive, or makes one)\n"
      "  vemrik --versions archive.vemrik   (lists its versions: date, files, bytes, added)\n"
      "  vemrik -d --at=2 archive.vemrik    (extracts version 2; -l and -t take --at too)\n"
      "\n"
      "Options come first, in any order, and -- ends them; -d, -l, -t and -u exclude\n"
      "each other. Short ones may be bundled (-qv, -5v); a value follows its option\n"
      "attached or as the next argument (-T2, -T 2, --threads=2, --threads 2).\n"
      "  -f, --force        extraction replaces existing files instead of comparing;\n"
      "                     compression replaces a file of the archive's name that\n"
      "                     is no archive\n"
      "  -c, --stdout       the archive, or the extracted bytes, to standard output;\n"
      "                     with no names, from standard input (a filter)\n"
      "  -q, --quiet        print only errors and warnings, and the listings of -l\n"
      "                     and --versions\n"
      "  -v, --verbose      a line more per file\n"
      "  --name=NAME        store standard input as NAME, not stdin\n"
      "  --keep-order       store the files in the order given and walked, not by\n"
      "                     name with identical files side by side\n"
      "  -T N, --threads=N  threads for compression, 0 (or more than there are) for\n"
      "                     every processor (it uses two at most; the archive is the\n"
      "                     same for any number); for a block archive, the blocks\n"
      "                     coded or decoded at once\n"
      "  -B, --blocks       a block archive, in blocks of 4 MiB at levels 0-3, 8 MiB\n"
      "                     at 4-6, and twice as large for each level above; for a\n"
      "                     smaller input down to 2 MiB, to make eight blocks\n"
      "  -B SIZE, --blocks=SIZE  in blocks of SIZE bytes (K, M or G: KiB, MiB, GiB);\n"
      "                     the next argument is taken as SIZE where it is one\n"
      "  --memory=SIZE      what the blocks in flight may take (default: half the\n"
      "                     memory free, and at least 1 GiB); fewer code at once if\n"
      "                     need be\n"
      "  --no-recompress    a block archive keeps deflate streams (gzip, zip entries,\n"
      "                     PNG images, PDF streams) as they are; by default those\n"
      "                     in files of up to 64 MiB are stored as what they hold,\n"
      "                     and rebuilt exactly\n"
      "  -u, --update       adds a version to a block archive (made where missing):\n"
      "                     files of the size and time the last version has are taken\n"
      "                     as they are, and only new data is coded, at the archive's\n"
      "                     level unless one is given; it keeps links, directories,\n"
      "                     hard links and owners\n"
      "  --read-all         -u reads every file, trusting no size and time\n"
      "  --at=VERSION       -d, -l and -t read that version: a number, or the last one\n"
      "                     made by a local time (2027-01-05, 2027-01-05T13:45,\n"
      "                     2027-01-05T13:45:10; a day or minute counts to its end)\n"
      "  --versions         one line per version: number, date, files, bytes, the bytes\n"
      "                     of new data and those added to the archive (-l too)\n"
      "  -h, --help         this text\n"
      "  -V, --version      name and version\n"
      "Environment: VEMRIK_THREADS=N as -T N; VEMRIK_KERNEL=scalar, sse2, avx2 or avx512\n"
      "picks the mixer kernel, for tests.\n"
      "\n"
      "Exit status: 0 when all was done, 1 after an error, a skipped file or a difference,\n"
      "128 + the signal's number after a signal (130 after Ctrl-C, 143 after SIGTERM).\n");
}

namespace {

// The answer to anything that starts with '-' and is not an option: what it
// was, the original line, and every option beyond it.
[[noreturn]] void badOption(const std::string& what) {
  throw Error(ErrorKind::usage,
              what +
                  "\nValid options are -0 through -9 or -d\n"
                  "and -l, -t, -f, -c, -q, -v, -T N, -B[SIZE], --memory=SIZE, --name=NAME, --keep-order,\n"
                  "--no-recompress, -h, -V and -- (vemrik --help tells more)\n");
}

[[noreturn]] void badThreads(const char* given) {
  throw Error(ErrorKind::usage, "-T takes a number of threads, 0 for every processor (not \"" + printable(given) + "\")");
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

// A thread count as -T or VEMRIK_THREADS (what, as a warning names it) give
// it: decimal digits, 0 for every processor this process may run on, and no
// more than those, since a thread beyond them would only wait for one. -1 if
// text is not such a count.
int threadCount(const char* what, const char* text) {
  if (!*text || strlen(text) > 6) return -1;
  for (const char* p = text; *p; ++p)
    if (*p < '0' || *p > '9') return -1;
  const int n = atoi(text);
  const int all = usableProcessors();
  if (n > all) warn("%s%d: this process may run on %d processor(s), so %d thread(s) are taken\n", what, n, all, all);
  return n == 0 || n > all ? all : n;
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

// What "dir.vemrik" is made of for a directory given as "dir/", ".", or
// "..": beside the directory, not a hidden ".vemrik" inside it.
std::string archiveBaseName(const std::string& arg) {
  std::string name(arg);
  while (name.size() > 1 && (name.back() == '/' || name.back() == '\\')) name.pop_back();
  if (endsInDots(name)) {
    const std::string resolved = resolvedPath(name.c_str());
    if (!resolved.empty() && resolved != "/") name = resolved;
  }
  return name;
}

// A name that ends in ".vemrik" (any case) after at least one character.
bool namesArchive(const std::string& name) {
  return name.size() > 7 && name[name.size() - 7] == '.' && equals(name.c_str() + name.size() - 6, "vemrik");
}

// What the options before the names leave to decide.
struct Reading {
  bool extract = false;
  char action = 0;  // 'l' lists, 't' tests, 'u' updates
  bool versions = false;
  int64_t memory = 0;
};

// -d, -l, -t and -u exclude each other.
void takeAction(Reading& r, char o) {
  const char had = r.extract ? 'd' : r.action;
  if (had && had != o && (had == 'u' || o == 'u'))
    throw Error(ErrorKind::usage, "-u updates an archive, so it goes with none of -d, -l and -t");
  if (had && had != o) throw Error(ErrorKind::usage, "-d, -l and -t exclude each other");
  if (o == 'd')
    r.extract = true;
  else
    r.action = o;
}

// Reads n decimal digits at *p into *value, moving past them.
bool digits(const char*& p, int n, int* value) {
  *value = 0;
  for (int i = 0; i < n; ++i, ++p) {
    if (*p < '0' || *p > '9') return false;
    *value = *value * 10 + (*p - '0');
  }
  return true;
}

[[noreturn]] void badAt(const char* text) {
  throw Error(ErrorKind::usage, "--at takes a version number or a local time as 2027-01-05, 2027-01-05T13:45 or "
                                "2027-01-05T13:45:10 (not \"" + printable(text) + "\")");
}

// --at's version: a number, or a local time as YYYY-MM-DD, with THH:MM and
// :SS optional (a space may stand for the T). A time names all of what it
// writes, so that a day is taken to its last second, and a minute too.
AtVersion atVersion(const char* text) {
  AtVersion at;
  at.text = text;
  const char* p = text;
  int n = 0;
  while (*p >= '0' && *p <= '9' && n < 100000000) n = n * 10 + (*p++ - '0');
  if (p != text && !*p) {
    if (n < 1) badAt(text);
    at.number = n;
    return at;
  }
  p = text;
  struct tm t = {};
  int year = 0, month = 0, day = 0, hour = 23, minute = 59, second = 59;
  if (!digits(p, 4, &year) || *p++ != '-' || !digits(p, 2, &month) || *p++ != '-' || !digits(p, 2, &day))
    badAt(text);
  if (*p == 'T' || *p == ' ') {
    ++p;
    if (!digits(p, 2, &hour) || *p++ != ':' || !digits(p, 2, &minute)) badAt(text);
    if (*p == ':' && (++p, !digits(p, 2, &second))) badAt(text);
  }
  if (*p || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) badAt(text);
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  t.tm_isdst = -1;
  const time_t when = mktime(&t);
  if (when == time_t(-1) || t.tm_mday != day) badAt(text);
  at.byDate = true;
  at.date = int64_t(when);
  return at;
}

// The options with a value, by their short or long form, which takes it
// after '=' or as the next argument.
void setThreads(Command& c, const char* value) {
  c.writer.threads = threadCount("-T ", value);
  if (c.writer.threads < 0) badThreads(value);
}
void setMemory(Reading& r, const char* value) {
  r.memory = sizeValue(value, int64_t(1) << 50);
  if (r.memory <= 0)
    throw Error(ErrorKind::usage, "--memory takes a size, with K, M or G (not \"" + printable(value) + "\")");
}
// -B's size is optional: given, it is at least minBlockSize.
void setBlocks(Command& c, const char* value) {
  c.blocks = true;
  if (!value) return;
  c.writer.blockSize = sizeValue(value, maxBlockSize);
  if (c.writer.blockSize < minBlockSize)
    throw Error(ErrorKind::usage, "-B takes a block size from 1K to 1G, with K, M or G (not \"" + printable(value) + "\")");
}

// Takes the long option at argv[0], with its value after '=' or in argv[1]
// when left allows; returns how many arguments it took, or 0 when it ends
// the run at once (--help, --version).
int takeLongOption(char** argv, int left, Command& c, Reading& r) {
  const std::string opt = argv[0];
  const size_t eq = opt.find('=');
  const std::string name = opt.substr(0, eq);
  const char* attached = eq == std::string::npos ? nullptr : argv[0] + eq + 1;
  // A value after '=' or, failing that, the next argument.
  int taken = 1;
  const auto value = [&]() -> const char* {
    if (attached) return attached;
    if (left < 2) badOption(name + " takes a value");
    taken = 2;
    return argv[1];
  };
  // A flag takes no value.
  const auto flag = [&]() {
    if (attached) badOption("unknown option " + printable(opt));
    return true;
  };
  if (name == "--help" || name == "--version") {
    flag();
    c.action = name == "--help" ? Action::help : Action::version;
    return 0;
  } else if (name == "--force") {
    c.force = flag();
  } else if (name == "--stdout") {
    c.toStdout = flag();
  } else if (name == "--quiet") {
    c.quiet = flag();
  } else if (name == "--verbose") {
    c.verbose = flag();
  } else if (name == "--update") {
    if (flag()) takeAction(r, 'u');
  } else if (name == "--read-all") {
    c.readAll = flag();
  } else if (name == "--versions") {
    r.versions = flag();
  } else if (name == "--at") {
    c.at = atVersion(value());
  } else if (name == "--keep-order") {
    if (flag()) c.writer.order = FileOrder::given;
  } else if (name == "--no-recompress") {
    if (flag()) c.writer.recompressUpTo = 0;
  } else if (name == "--name") {
    c.stdinName = value();
  } else if (name == "--threads") {
    setThreads(c, value());
  } else if (name == "--memory") {
    setMemory(r, value());
  } else if (name == "--blocks") {
    setBlocks(c, attached);
  } else {
    badOption("unknown option " + printable(opt));
  }
  return taken;
}

// Takes the short options bundled in argv[0] ("-qv", "-5v", "-T2"); -T
// takes the rest of the bundle or the next argument as its count, -B the
// rest of the bundle or a next argument that is a size. Returns as
// takeLongOption does.
int takeShortOptions(char** argv, int left, Command& c, Reading& r) {
  const char* arg = argv[0];
  for (const char* p = arg + 1; *p; ++p) {
    const char o = *p;
    if (o == 'h' || o == 'V') {
      c.action = o == 'h' ? Action::help : Action::version;
      return 0;
    } else if (o == 'f') {
      c.force = true;
    } else if (o == 'c') {
      c.toStdout = true;
    } else if (o == 'q') {
      c.quiet = true;
    } else if (o == 'v') {
      c.verbose = true;
    } else if (o >= '0' && o <= '9' && !(p[1] >= '0' && p[1] <= '9')) {
      c.writer.level = o - '0';
      c.levelGiven = true;
    } else if (o == 'd' || o == 'l' || o == 't' || o == 'u') {
      takeAction(r, o);
    } else if (o == 'T') {
      if (p[1]) {
        setThreads(c, p + 1);
        return 1;
      }
      if (left < 2) badThreads("");
      setThreads(c, argv[1]);
      return 2;
    } else if (o == 'B') {
      if (p[1]) {
        setBlocks(c, p + 1);
        return 1;
      }
      const bool sized = left >= 2 && sizeValue(argv[1], maxBlockSize) >= minBlockSize;
      setBlocks(c, sized ? argv[1] : nullptr);
      return sized ? 2 : 1;
    } else {
      badOption("unknown option " + printable(arg));
    }
  }
  return 1;
}

// The names after the options: "--" taken out, and anything before it that
// looks like an option refused, so that a mistyped option is never taken
// for a file name.
std::vector<std::string> takeNames(int argc, char** argv) {
  std::vector<std::string> names;
  bool ended = false;
  for (int i = 0; i < argc; ++i) {
    if (!ended && strcmp(argv[i], "--") == 0) {
      ended = true;
      continue;
    }
    if (!ended && argv[i][0] == '-' && argv[i][1])  // "-" alone is standard input
      badOption(printable(argv[i]) + " stands among the names: options come first, and -- goes before a name that starts with -");
    names.emplace_back(argv[i]);
  }
  return names;
}

// Compression's archive and inputs from the names.
void compressionNames(Command& c, std::vector<std::string>& names) {
  size_t first = 0;  // the first name that is an input
  if (c.toStdout) {
  } else if (namesArchive(names[0])) {
    // "-5 new.vemrik files...": the first name is only the archive to make.
    c.archive = names[0];
    c.archiveNamed = true;
    first = 1;
  } else {
    c.archive = archiveBaseName(names[0]) + ".vemrik";
    c.firstInputNamesArchive = names.size() > 1;
  }
  // "-" is standard input; it stands alone, after the archive's name unless -c.
  const long dashes = std::count(names.begin() + long(first), names.end(), "-");
  if (dashes) {
    if (!c.toStdout && names.size() == 1) throw Error(ErrorKind::usage, "- reads standard input: name the archive before it, or give -c");
    if (dashes > 1 || names.back() != "-" || names.size() != (c.toStdout ? 1u : 2u))
      throw Error(ErrorKind::usage, "- reads standard input and must be the only input");
    first = names.size() - 1;
    c.firstInputNamesArchive = false;
  }
  c.inputs.assign(names.begin() + long(first), names.end());
}

}  // namespace

bool endsInDots(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  return last == "." || last == "..";
}

Command readCommand(int argc, char** argv) {
  Command c;
  Reading r;
  c.pause = argc == 2;
  c.writer.threads = usableProcessors();
  c.writer.order = FileOrder::forRatio;
  if (const char* env = getenv("VEMRIK_THREADS")) {
    const int n = threadCount("VEMRIK_THREADS=", env);
    if (n < 0) {
      warn("VEMRIK_THREADS=%s is not a number of threads; ignored\n", printable(env).c_str());
    } else {
      c.writer.threads = n;
    }
  }
  if (const char* name = getenv("VEMRIK_KERNEL")) c.kernel = name;
  // Options, in any order, before the names.
  int i = 1;
  while (i < argc && argv[i][0] == '-' && strcmp(argv[i], "--") != 0 && strcmp(argv[i], "-") != 0) {
    const int taken = argv[i][1] == '-' ? takeLongOption(argv + i, argc - i, c, r)
                                        : takeShortOptions(argv + i, argc - i, c, r);
    if (taken == 0) {
      c.pause = false;
      return c;
    }
    i += taken;
    c.pause = false;
  }
  if (i < argc && strcmp(argv[i], "--") == 0) c.pause = false;
  std::vector<std::string> names = takeNames(argc - i, argv + i);
  // -c alone is a filter, from standard input to standard output: an
  // archive made of it, or with -d the members of the archive it holds.
  if (names.empty() && c.toStdout && !r.action) names = {"-"};
  if (names.empty()) return c;

  if (c.blocks && !c.writer.blockSize) c.writer.blockSize = blocksForInput;
  // A fair share of the memory free now, unless --memory says.
  c.writer.memory = r.memory ? r.memory : std::max(availableMemory() / 2, 1LL << 30);
  const char* const forceAlone = "-f replaces files on extraction, or a file that is no archive on compression";
  if (c.force && r.action) throw Error(ErrorKind::usage, forceAlone);
  if (c.toStdout && r.action == 'u') throw Error(ErrorKind::usage, "-u writes into its archive, so it goes without -c");
  if (c.toStdout && r.action)
    throw Error(ErrorKind::usage, "-c writes an archive or members, so it goes with neither -l nor -t");
  if (r.versions && (r.extract || (r.action && r.action != 'l')))
    throw Error(ErrorKind::usage, "--versions lists the versions of archives, so it goes with -l alone");
  if (c.readAll && r.action != 'u') throw Error(ErrorKind::usage, "--read-all is for -u, which may leave files unread");
  const bool reads = r.extract || r.versions || r.action == 'l' || r.action == 't' ||
                     (!r.action && namesArchive(names[0]) && !c.levelGiven);
  if (!c.at.text.empty() && (!reads || r.versions))
    throw Error(ErrorKind::usage, "--at picks the version that -d, -l or -t reads");
  if (r.action == 'u') {
    c.action = Action::update;
    if (names.size() < 2)
      throw Error(ErrorKind::usage, "-u takes the archive, then the files and directories of its new version");
    if (std::count(names.begin() + 1, names.end(), "-"))
      throw Error(ErrorKind::usage, "-u takes files and directories, not standard input");
    c.archive = names[0];
    c.inputs.assign(names.begin() + 1, names.end());
    // The new data is in blocks of the size asked, else made for it.
    if (!c.blocks) c.writer.blockSize = blocksForInput;
  } else if (r.versions) {
    c.action = Action::versions;
    c.archives = names;
  } else if (r.action) {
    c.action = r.action == 'l' ? Action::list : Action::test;
    c.archives = names;
  } else if (r.extract || (namesArchive(names[0]) && !c.levelGiven)) {
    c.action = Action::extract;
    c.archives = {names[0]};
    // Names after the target directory (after the archive, with -c) select
    // members, and the trees below named directories.
    size_t first = 1;
    if (!c.toStdout && names.size() > 1) c.target = names[first++];
    for (; first < names.size(); ++first) {
      std::string m = names[first];
      while (m.size() > 1 && m.back() == '/') m.pop_back();
      c.members.push_back(m);
    }
  } else {
    c.action = Action::compress;
    compressionNames(c, names);
  }
  return c;
}

}  // namespace vemrik::cli
