// SPDX-License-Identifier: GPL-3.0-or-later
// Reading an archive: extraction (each file created, or compared with the
// one already there, or written to standard output), listing and testing.
// A stored name that cannot become a file below the target directory is
// refused before its data is decoded.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <grp.h>
#include <pwd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "app/platform.h"
#include "app/run.h"
#include "vemrik/testing.h"

namespace vemrik::cli {
namespace {

// Why extraction refuses a stored name (the text that follows "name: "), or
// null if it is taken: it leads outside the target directory, or it names
// no file, or the system could not create it (a component or the whole name
// too long).
const char* refusedName(const std::string& storedName) {
  if (storedName.empty()) return "refusing an empty name";
  if (!safeStoredName(storedName.c_str())) return "refusing a name that leads outside the target directory";
  if (storedName.size() >= PATH_MAX) return "refusing a name longer than the system allows";
  size_t start = 0;
  for (size_t i = 0; i <= storedName.size(); ++i) {
    if (i < storedName.size() && storedName[i] != '/' && storedName[i] != '\\') continue;
    if (i - start > NAME_MAX) return "refusing a name with a component longer than the system allows";
    start = i + 1;
  }
  // The last component is the file: a name ending in a separator or in "."
  // names a directory.
  const size_t last = storedName.find_last_of("/\\");
  const std::string leaf = last == std::string::npos ? storedName : storedName.substr(last + 1);
  if (leaf.empty() || leaf == ".") return "refusing a name that names a directory, not a file";
  return nullptr;
}

// Calls step(c) for each component c of path but empty ones and "." while
// it returns true; returns whether it always did.
template <class F>
bool eachStep(const std::string& path, F step) {
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    const std::string c = path.substr(start, i - start);
    start = i + 1;
    if (!c.empty() && c != "." && !step(c)) return false;
  }
  return true;
}

// Whether a symbolic link's target, resolved from where the link is, stays
// inside the target directory. Its ".." steps must all come first, where
// they climb the link's own directories, which extraction made without
// following links; after a step down, one up could leave through a link.
bool linkStaysInside(const std::string& storedName, const std::string& target) {
  if (target.empty() || target[0] == '/') return false;
  const size_t slash = storedName.rfind('/');
  int depth = 0;  // of the link's directory
  eachStep(slash == std::string::npos ? "" : storedName.substr(0, slash), [&](const std::string&) {
    ++depth;
    return true;
  });
  bool down = false;
  return eachStep(target, [&](const std::string& c) {
    if (c != "..") return down = true;
    return !down && depth-- > 0;
  });
}

// Why extraction refuses an entry of the archive (as refusedName), or null.
const char* refusedEntry(const ArchiveReader& reader, int i, const Entry& e) {
  if (const char* refusal = refusedName(e.name)) return refusal;
  if (reader.kindOf(i) == EntryKind::symbolicLink && !linkStaysInside(e.name, reader.linkTarget(i)))
    return "refusing a symbolic link whose target leads outside the target directory";
  return nullptr;
}

// Gives what the directory dirfd holds as leaf the entry's owner, when
// running as root (names first where this system has them, else the
// numbers); anyone else keeps what it makes. A failure only warns.
void restoreOwner(const ArchiveReader& reader, int i, int dirfd, const std::string& leaf, const char* filename) {
  Owner o;
  if (geteuid() != 0 || !reader.owner(i, &o)) return;
  const struct passwd* pw = o.user.empty() ? nullptr : getpwnam(o.user.c_str());
  const struct group* gr = o.group.empty() ? nullptr : getgrnam(o.group.c_str());
  if (fchownat(dirfd, leaf.c_str(), pw ? pw->pw_uid : uid_t(o.uid), gr ? gr->gr_gid : gid_t(o.gid),
               AT_SYMLINK_NOFOLLOW) != 0)
    systemError(filename, errno);
}

// Errors met while decoding a file's data name the file; the run then
// stops, since nothing decoded later can be right; but in a block archive
// only the files in a damaged block are lost, and the run goes on without
// them (false).
template <class F>
bool decodingFile(Run& run, const ArchiveReader& reader, const char* filename, F body) {
  try {
    body();
    return true;
  } catch (const Error& e) {
    if (e.systemCode() != 0) throw;
    run.console.interrupt();
    if (*e.what()) warn("%s: %s\n", printable(filename).c_str(), e.what());
    if (!reader.blocks() || e.kind() != ErrorKind::damaged) quit();
    run.exitStatus = 1;
    return false;
  }
}

void skipFile(Run& run, ArchiveReader& reader, const char* filename, long filesize) {
  run.console.begin("Skipping ", filename, filesize);
  if (decodingFile(run, reader, filename, [&] { reader.skip(); })) run.console.end("not extracted");
  run.exitStatus = 1;
}

// Standard input as the archive to read, never a terminal, which would wait
// for bytes typed.
int standardInputArchive() {
  if (isatty(0)) throw Error(ErrorKind::usage, "- would read the archive from a terminal; send it from a file or a pipe");
  return seekableStandardInput();
}

// An archive opened for a run over its entries, "-" standard input, at the
// version --at picks, its entries read; its heading (unless doing is null)
// says what is done to how many files, and of which version where there
// are several, or, where the entries cannot be read, comes before why.
struct ReadArchive {
  files::InputFile file;
  ReaderOptions options;
  ArchiveReader reader;

  ReadArchive(Run& run, const std::string& name, const char* doing, const char* from)
      : file(name == "-" ? files::InputFile(standardInputArchive(), "standard input") : files::InputFile(name)),
        options(readerOptions(run.command, name == "-" ? "standard input" : name)),
        reader(run.mem, file, run.console, options) {
    if (!run.command.kernel.empty()) testing::useKernel(reader, run.command.kernel);
    const auto heading = [&](int files, const std::string& which) {
      if (doing)
        printf("%s %d file(s) %s %s -%d%s\n", doing, files, from, printable(options.name).c_str(), reader.level(),
               which.c_str());
    };
    int number = 0;
    try {
      number = pickVersion(run);
      reader.entries();
    } catch (const Error&) {
      heading(reader.files(), "");
      throw;
    }
    const std::vector<VersionInfo>& versions = reader.versions();
    if (!number && !versions.empty()) number = versions.back().number;
    std::string which;
    if (versions.size() > 1) which = ", version " + std::to_string(number) + " of " + std::to_string(versions.size());
    heading(int(reader.entries().size()), which);
    if (doing) sayIfCutOff();
  }
  // Says so where the last update was cut off.
  void sayIfCutOff() {
    if (reader.interrupted())
      printf("%s: its last update was cut off; its bytes are left behind, unused\n", printable(options.name).c_str());
  }
  // The version --at names (0: the last), picked before the entries are
  // read; a time is looked up in the versions of a reader of its own.
  int pickVersion(Run& run) {
    const AtVersion& at = run.command.at;
    if (at.text.empty()) return 0;
    int number = at.number;
    if (at.byDate) {
      ArchiveReader dates(run.mem, file, run.console, options);
      const std::vector<VersionInfo>& versions = dates.versions();
      for (const VersionInfo& v : versions)
        if (v.date <= at.date) number = v.number;
      const std::string first = versions.empty() ? "it has none" : "the first is of " + dateText(versions[0].date);
      if (!number)
        throw Error(ErrorKind::usage,
                    printable(options.name) + ": no version was made by " + printable(at.text) + " (" + first + ")");
    }
    reader.atVersion(number);
    return number;
  }
  static ReaderOptions readerOptions(const Command& c, const std::string& name) {
    ReaderOptions o;
    o.threads = c.writer.threads;
    o.memory = c.writer.memory;
    o.name = name;
    return o;
  }
  // The entries, checked, for a run that decodes them: what it can trust
  // and, for a block archive, how it is cut.
  const std::vector<Entry>& decoding(Run& run) {
    const std::vector<Entry>& entries = reader.entries();
    if (!reader.hasChecksums())
      warn("%s: carries no checksums, so damage may go unnoticed\n", printable(options.name).c_str());
    if (reader.blocks()) {
      const WriterOptions& o = run.command.writer;
      describeBlocks(reader.blocks(), reader.blockSize(), reader.blockThreads(), o.threads, o.memory);
      int64_t total = 0;
      for (const Entry& e : entries) total += e.size;
      // The progress is then the run's.
      run.console.wholeRun(total);
    }
    return entries;
  }
};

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

// What a file-system object is, for messages.
const char* kindOf(mode_t mode) {
  return S_ISDIR(mode) ? "a directory" : S_ISLNK(mode) ? "a symbolic link" : S_ISFIFO(mode) ? "a FIFO"
       : S_ISSOCK(mode) ? "a socket" : S_ISCHR(mode) || S_ISBLK(mode) ? "a device" : "a regular file";
}

// Says what stands where one of the stored name's directories should be
// below dir: a link, which is never followed, or something else.
void refuseInTheWay(const char* filename, const std::string& dir, const std::string& stored) {
  for (size_t slash = stored.find('/'); slash != std::string::npos; slash = stored.find('/', slash + 1)) {
    const std::string path = dir + stored.substr(0, slash);
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (!S_ISLNK(st.st_mode)) {
      warn("%s: %s is %s, not a directory\n", printable(filename).c_str(), printable(path).c_str(), kindOf(st.st_mode));
      return;
    }
    break;
  }
  warn("%s: refusing to follow a link inside the target directory\n", printable(filename).c_str());
}

// Compares with an existing file, or creates the file (and its missing
// directories), or drops the data when it cannot be created. The stored
// name's directories below dir are never reached through links.
void decompress(Run& run, ArchiveReader& reader, int index, const Entry& entry, const char* dir, const char* filename) {
  using files::Reach;
  const long filesize = long(entry.size);
  const bool force = run.command.force;
  int parent = -1;
  std::string leaf;
  DirectoryNotes notes;
  std::unique_ptr<files::InputFile> existing;
  files::OutputFile out;
  Reach reach = Reach::missing;
  const char* inTheWay = nullptr;  // what is there, where no regular file is
  // A file that cannot be reached, opened or created costs only this file.
  try {
    // An interrupt, and so an extraction leaving nothing behind, waits
    // until the partial file is named for removal.
    const InterruptsHeld held;
    reach = files::reachParent(dir, entry.name, false, &parent, &leaf, notes);
    struct stat st;
    // What is there and no file would block the comparison (a FIFO with no
    // writer) or be replaced by a file: it stays, and the entry is skipped.
    if (reach == Reach::ok && fstatat(parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode) &&
        !S_ISLNK(st.st_mode)) {
      ::close(parent);
      inTheWay = kindOf(st.st_mode);
    } else if (reach == Reach::ok) {
      try {
        reach = files::openExisting(parent, leaf, filename, &existing);
      } catch (const Error&) {
        ::close(parent);
        throw;
      }
      if (reach == Reach::link || (existing && !force)) ::close(parent);
    }
    if (reach == Reach::missing && parent < 0) {
      // Create every missing directory on the way; the printed figure has
      // always counted a copy of the name meanwhile.
      const files::Path counted(run.mem, filename);
      reach = files::reachParent(dir, entry.name, true, &parent, &leaf, notes);
      notes.finish();
    }
    if (!inTheWay && reach != Reach::link && (!existing || force)) {
      out.create(parent, leaf, filename);
      setPartialOutput(out.directory(), out.temporaryName().c_str());
    }
  } catch (const Error& e) {
    if (e.systemCode() == 0) throw;
    systemError(filename, e.systemCode());
    skipFile(run, reader, filename, filesize);
    return;
  }
  if (inTheWay) {
    warn("%s: not a regular file, but %s\n", printable(filename).c_str(), inTheWay);
    skipFile(run, reader, filename, filesize);
    return;
  }
  if (reach == Reach::link) {
    refuseInTheWay(filename, dir, entry.name);
    skipFile(run, reader, filename, filesize);
    return;
  }
  const bool replacing = existing != nullptr;
  if (existing && !force) {
    run.console.begin("Comparing ", filename, filesize);
    Comparison result = Comparison::identical;
    if (!decodingFile(run, reader, filename, [&] { result = reader.compare(*existing); })) return;
    if (result == Comparison::differ) {
      run.console.ended();
      run.exitStatus = 1;
    } else if (result == Comparison::fileIsLonger) {
      run.console.end("file is longer");
      run.exitStatus = 1;
    } else {
      run.console.end("identical");
    }
    return;
  }
  run.console.begin("Extracting ", filename, filesize);
  if (!decodingFile(run, reader, filename, [&] { reader.extract(out); })) {
    out.discard();
    setPartialOutput(-1, nullptr);
    return;
  }
  static const unsigned modeBits = files::restoredModeBits();
  // Before the mode, which a change of owner would strip of set-id bits.
  restoreOwner(reader, index, out.directory(), out.temporaryName(), filename);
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
    run.console.end("not extracted");
    systemError(filename, e.systemCode());
    run.exitStatus = 1;
    return;
  }
  setPartialOutput(-1, nullptr);
  run.console.end(replacing ? "replaced" : "done");
  if (run.command.verbose && reader.hasChecksums())
    printf("    %s %s\n", modeText(entry.attributes.mode & modeBits).c_str(), timeText(entry.attributes.mtime).c_str());
}

// A directory extracted: its mode, times and owner are set once the files
// in it are, which would change its time.
struct DirectoryMadeLater {
  int index;
  std::string filename;
};

// Where a link or directory of the archive goes: its directory reached (and
// made) below dir without following links, into *parent and *leaf; false,
// said, where it cannot be.
bool reachSpecial(Run& run, const Entry& entry, const char* dir, const char* filename, int* parent,
                  std::string* leaf) {
  DirectoryNotes notes;
  try {
    if (files::reachParent(dir, entry.name, true, parent, leaf, notes) == files::Reach::ok) {
      notes.finish();
      return true;
    }
    refuseInTheWay(filename, dir, entry.name);
  } catch (const Error& e) {
    if (e.systemCode() == 0) throw;
    systemError(filename, e.systemCode());
  }
  run.exitStatus = 1;
  return false;
}

// Makes leaf in parent a copy of the file the hard link links to, which is
// already at from: where the link cannot be made, the bytes still come back.
bool copyLinked(int parent, const std::string& leaf, const std::string& from, const char* filename,
                const Attributes& attributes) {
  try {
    files::InputFile in(from);
    files::OutputFile out;
    out.create(dup(parent), leaf, filename);
    std::vector<char> buffer(1 << 16);
    for (int64_t at = 0;;) {
      const size_t n = in.readAt(at, buffer.data(), buffer.size());
      if (n == 0) break;
      out.write(buffer.data(), n);
      at += int64_t(n);
    }
    Attributes kept = attributes;
    kept.mode &= files::restoredModeBits();
    out.setAttributes(kept);
    out.commit();
    return true;
  } catch (const Error& e) {
    if (e.systemCode() == 0) throw;
    systemError(filename, e.systemCode());
    return false;
  }
}

// Makes a hard link to the file first is extracted as, or a copy of it;
// returns how it went for the file's line, or null where nothing was made.
const char* makeHardLink(Run& run, int parent, const std::string& leaf, const std::string& dir,
                         const std::string& firstName, const Entry& entry, const char* filename) {
  const std::string from = dir + firstName;
  struct stat was, is;
  bool replacing = false;
  if (fstatat(parent, leaf.c_str(), &is, AT_SYMLINK_NOFOLLOW) == 0) {
    if (lstat(from.c_str(), &was) == 0 && was.st_dev == is.st_dev && was.st_ino == is.st_ino) return "identical";
    replacing = run.command.force && !S_ISDIR(is.st_mode) && unlinkat(parent, leaf.c_str(), 0) == 0;
    if (!replacing) {
      warn("%s: exists, and is not a link to %s (-f replaces it)\n", printable(filename).c_str(),
           printable(from).c_str());
      return nullptr;
    }
  }
  if (lstat(from.c_str(), &was) != 0 || !S_ISREG(was.st_mode)) {
    warn("%s: not made, since %s, which it links to, is not there\n", printable(filename).c_str(),
         printable(from).c_str());
    return nullptr;
  }
  if (linkat(AT_FDCWD, from.c_str(), parent, leaf.c_str(), 0) == 0) return replacing ? "replaced" : "done";
  const int why = errno;
  run.console.interrupt();
  warn("%s: cannot be a hard link to %s (%s), extracted as a copy\n", printable(filename).c_str(),
       printable(from).c_str(), strerror(why));
  return copyLinked(parent, leaf, from, filename, entry.attributes) ? "copied" : nullptr;
}

// Makes a symbolic link to target, or finds it made already.
const char* makeSymbolicLink(Run& run, int parent, const std::string& leaf, const std::string& target,
                             const char* filename) {
  if (symlinkat(target.c_str(), parent, leaf.c_str()) == 0) return "done";
  if (errno != EEXIST) {
    systemError(filename, errno);
    return nullptr;
  }
  std::vector<char> there(target.size() + 2);
  const ssize_t n = readlinkat(parent, leaf.c_str(), there.data(), there.size());
  if (n >= 0 && std::string(there.data(), size_t(n)) == target) return "identical";
  struct stat st;
  if (run.command.force && fstatat(parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode) &&
      unlinkat(parent, leaf.c_str(), 0) == 0 && symlinkat(target.c_str(), parent, leaf.c_str()) == 0)
    return "replaced";
  warn("%s: exists, and is not a link to %s (-f replaces it)\n", printable(filename).c_str(),
       printable(target).c_str());
  return nullptr;
}

// Makes a directory, or finds one there.
const char* makeDirectory(int parent, const std::string& leaf, const char* filename) {
  if (mkdirat(parent, leaf.c_str(), 0700) == 0) return "done";
  const int why = errno;
  struct stat st;
  if (why == EEXIST && fstatat(parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode)) return "exists";
    warn("%s: not a directory, but %s\n", printable(filename).c_str(), kindOf(st.st_mode));
    return nullptr;
  }
  systemError(filename, why);
  return nullptr;
}

// Extracts a symbolic link, a directory or a hard link: it has no bytes,
// and is made where it goes, never through a link; a directory's
// attributes wait in later.
void extractSpecial(Run& run, ArchiveReader& reader, int i, const std::vector<Entry>& entries, const std::string& dir,
                    const char* filename, const std::string& firstName, std::vector<DirectoryMadeLater>& later) {
  const Entry& e = entries[size_t(i)];
  const EntryKind kind = reader.kindOf(i);
  int parent = -1;
  std::string leaf;
  const char* made = nullptr;
  const bool reached = reachSpecial(run, e, dir.c_str(), filename, &parent, &leaf);
  run.console.begin("Extracting ", filename, 0);
  if (reached) {
    if (kind == EntryKind::directory) made = makeDirectory(parent, leaf, filename);
    else if (kind == EntryKind::symbolicLink) made = makeSymbolicLink(run, parent, leaf, reader.linkTarget(i), filename);
    else made = makeHardLink(run, parent, leaf, dir, firstName, e, filename);
    if (made && kind == EntryKind::symbolicLink) {
      restoreOwner(reader, i, parent, leaf, filename);
      const struct timespec times[2] = {{0, UTIME_OMIT}, {time_t(e.attributes.mtime), long(e.attributes.mtimeNanos)}};
      utimensat(parent, leaf.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
    ::close(parent);
  }
  if (!decodingFile(run, reader, filename, [&] { reader.skip(); })) return;
  if (!made) {
    run.console.end("not extracted");
    run.exitStatus = 1;
    return;
  }
  run.console.end(made);
  if (kind == EntryKind::directory) later.push_back({i, filename});
}

// Gives the directories extracted their mode, owner and times, the deepest
// first, after everything in them is made.
void finishDirectories(const ArchiveReader& reader, const std::vector<Entry>& entries, const std::string& dir,
                       const std::vector<DirectoryMadeLater>& later) {
  const unsigned modeBits = files::restoredModeBits();
  class Quiet : public files::DirectoryMade {
    void made(const std::string&) override {}
  } quiet;
  for (auto d = later.rbegin(); d != later.rend(); ++d) {
    const Entry& e = entries[size_t(d->index)];
    int parent = -1;
    std::string leaf;
    try {
      if (files::reachParent(dir, e.name, false, &parent, &leaf, quiet) != files::Reach::ok) continue;
    } catch (const Error&) {
      continue;
    }
    restoreOwner(reader, d->index, parent, leaf, d->filename.c_str());
    fchmodat(parent, leaf.c_str(), mode_t(e.attributes.mode & modeBits & 01777), 0);
    const struct timespec times[2] = {{0, UTIME_OMIT}, {time_t(e.attributes.mtime), long(e.attributes.mtimeNanos)}};
    utimensat(parent, leaf.c_str(), times, AT_SYMLINK_NOFOLLOW);
    ::close(parent);
  }
}

// Whether a stored name is one of the members named, or lies below one.
bool selected(const std::string& stored, const std::vector<std::string>& members) {
  if (members.empty()) return true;
  for (const std::string& m : members)
    if (stored.compare(0, m.size(), m) == 0 && (stored.size() == m.size() || stored[m.size()] == '/')) return true;
  return false;
}

// The directory extraction writes below, ending in '/' unless empty or a
// drive ("C:"): the one named, else the archive's own. It is made in the
// run's memory account, as the printed figure has always counted it.
void targetDirectory(Run& run, const std::string& archiveName, files::Path& dir) {
  if (!run.command.target.empty()) {
    dir += run.command.target.c_str();
  } else {
    files::Path copy(run.mem, archiveName.c_str());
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
}

// The directory a path would be made in: the path itself where it exists,
// else its nearest existing ancestor.
std::string nearestExisting(std::string path) {
  struct stat st;
  while (lstat(path.c_str(), &st) != 0) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    path.erase(slash == 0 ? 1 : slash);
  }
  return path;
}

// What a target directory that cannot work is refused for, before anything
// is decoded: a name of the archive given where the target stands (as tar
// takes members), something that is no directory, or a directory that
// cannot take the files it lacks.
void checkTarget(Run& run, const std::string& archiveName, const std::vector<Entry>& entries, const std::string& dir) {
  const Command& c = run.command;
  std::string target = c.target;
  while (target.size() > 1 && target.back() == '/') target.pop_back();
  struct stat st;
  const bool exists = stat(target.c_str(), &st) == 0;
  if (!exists || !S_ISDIR(st.st_mode)) {
    for (const Entry& e : entries) {
      if (!selected(e.name, {target})) continue;
      std::string names = printable(target);
      for (const std::string& m : c.members) names += " " + printable(m);
      throw Error(ErrorKind::usage, printable(target) + " is in the archive; to extract members, name the target first: vemrik -d " +
                                        printable(archiveName) + " . " + names);
    }
    if (exists) throw Error::system(target, ENOTDIR);
  }
  for (const Entry& e : entries) {
    if (!selected(e.name, c.members)) continue;
    const std::string where = nearestExisting(dir + e.name);
    if (where == dir + e.name) continue;  // compared, or refused on its own
    if (stat(where.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;  // said when reached
    if (access(where.c_str(), W_OK | X_OK) != 0) throw Error::system(where, errno);
  }
}

}  // namespace

void extractFiles(Run& run, const std::string& archiveName) {
  ReadArchive archive(run, archiveName, "Extracting", "from");
  ArchiveReader& reader = archive.reader;
  const std::vector<Entry>& entries = archive.decoding(run);
  // With -c the members' bytes go to standard output, one after the other.
  PipedOutput piped;
  const bool pipe = piped.open(run.archiveOut);
  // Each member named must name something.
  const std::vector<std::string>& members = run.command.members;
  size_t last = entries.size();  // one past the last member to extract
  if (!members.empty()) {
    for (const std::string& m : members) {
      bool found = false;
      for (const Entry& e : entries) found = found || selected(e.name, {m});
      if (!found) {
        warn("%s: not in the archive\n", printable(m).c_str());
        run.exitStatus = 1;
      }
    }
    while (last > 0 && !selected(entries[last - 1].name, members)) --last;
  }
  // No directory with -c: nothing is written below one.
  files::Path directory(run.mem);
  if (!pipe) targetDirectory(run, archiveName, directory);
  const std::string dir = directory.c_str();
  if (!pipe && !run.command.target.empty()) checkTarget(run, archiveName, entries, dir);
  // The stream is one: members are reached by decoding those before them,
  // and nothing after the last one needs decoding.
  size_t i = 0;
  std::vector<DirectoryMadeLater> later;
  // A file not named whose hard link is goes under the first such link's
  // name, which would otherwise have nothing to link to; the link itself
  // then has nothing more to make.
  std::vector<int> standsIn(entries.size(), -1);
  for (size_t j = 0; j < last && !pipe; ++j) {
    if (reader.kindOf(int(j)) != EntryKind::hardLink || !selected(entries[j].name, members)) continue;
    const size_t first = size_t(reader.hardLinkTo(int(j)));
    if (!selected(entries[first].name, members) && standsIn[first] < 0) standsIn[first] = int(j);
  }
  try {
    for (; i < last; ++i) {
      Entry named;
      if (standsIn[i] >= 0) {
        named = entries[i];
        named.name = entries[size_t(standsIn[i])].name;
      }
      const Entry& e = standsIn[i] >= 0 ? named : entries[i];
      const int first = reader.hardLinkTo(int(i));
      const bool madeAlready = first >= 0 && standsIn[size_t(first)] == int(i);
      if (!selected(e.name, members) || madeAlready) {
        decodingFile(run, reader, e.name.c_str(), [&] { reader.skip(); });
        continue;
      }
      if (pipe) {
        run.console.begin("Extracting ", e.name.c_str(), long(e.size));
        if (decodingFile(run, reader, e.name.c_str(), [&] { reader.extract(*piped.sink); })) run.console.end("done");
        continue;
      }
      files::Path target(run.mem, dir.c_str());
      target += e.name.c_str();
      if (const char* refusal = refusedEntry(reader, int(i), e)) {
        warn("%s: %s\n", printable(e.name).c_str(), refusal);
        skipFile(run, reader, target.c_str(), long(e.size));
      } else if (reader.kindOf(int(i)) != EntryKind::file) {
        // A hard link's file, under the name it was extracted as.
        const int by = first >= 0 ? standsIn[size_t(first)] : -1;
        const std::string firstName = first < 0 ? "" : entries[size_t(by >= 0 ? by : first)].name;
        extractSpecial(run, reader, int(i), entries, dir, target.c_str(), firstName, later);
      } else {
        decompress(run, reader, int(i), e, dir.c_str(), target.c_str());
      }
    }
  } catch (const Error&) {
    // What ends the run mid-archive leaves the files after it unextracted.
    int left = 0;
    for (size_t j = i + 1; j < last; ++j) left += selected(entries[j].name, members);
    run.console.interrupt();
    if (left) warn("%d more file(s) not extracted\n", left);
    throw;
  }
  finishDirectories(reader, entries, dir, later);
  reader.close();
  piped.finish();
}

void listArchive(Run& run, const std::string& archiveName) {
  ReadArchive archive(run, archiveName, "Listing", "of");
  ArchiveReader& reader = archive.reader;
  int64_t total = 0;
  const std::vector<Entry>& entries = reader.entries();
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    const int streams = reader.deflateStreams(int(i));
    const EntryKind kind = reader.kindOf(int(i));
    const std::string target = reader.linkTarget(int(i));
    const std::string note = kind == EntryKind::symbolicLink ? " -> " + printable(target)
                             : kind == EntryKind::hardLink
                                 ? " link to " + printable(entries[size_t(reader.hardLinkTo(int(i)))].name)
                             : e.copyOf >= 0 ? " (copy of " + printable(entries[size_t(e.copyOf)].name) + ")"
                             : streams == 1  ? " (1 deflate stream recompressed)"
                             : streams > 1   ? " (" + std::to_string(streams) + " deflate streams recompressed)"
                                             : "";
    // As a listing of files has it: a link's size is its target's length.
    const long size = kind == EntryKind::symbolicLink ? long(target.size()) : long(e.size);
    std::string mode = modeText(e.attributes.mode);
    mode[0] = kind == EntryKind::symbolicLink ? 'l' : kind == EntryKind::directory ? 'd'
            : kind == EntryKind::hardLink     ? 'h' : '-';
    Owner o;
    const std::string owner = !reader.owner(int(i), &o) ? ""
                              : (o.user.empty() ? std::to_string(o.uid) : printable(o.user)) + "/" +
                                    (o.group.empty() ? std::to_string(o.gid) : printable(o.group)) + " ";
    // Only an archive with checksums keeps modes and times.
    if (reader.hasChecksums())
      printf("%12ld %s %s%s %s%s\n", size, mode.c_str(), owner.c_str(), timeText(e.attributes.mtime).c_str(),
             printable(e.name).c_str(), note.c_str());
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

void listVersions(Run& run, const std::string& archiveName) {
  ReadArchive archive(run, archiveName, nullptr, nullptr);
  ArchiveReader& reader = archive.reader;
  const std::vector<VersionInfo>& versions = reader.versions();
  printf("Versions of %s -%d\n", printable(archive.options.name).c_str(), reader.level());
  archive.sayIfCutOff();
  printf("version date                   files        bytes        added        coded\n");
  for (const VersionInfo& v : versions)
    printf("%7d %-19s %8d %12ld %12ld %12ld\n", v.number, v.date ? dateText(v.date).c_str() : "-", v.files,
           long(v.bytes), long(v.added), long(v.coded));
}

// Decodes the data of every version once and checks every version's files.
void testEveryVersion(Run& run, ReadArchive& archive) {
  ArchiveReader& reader = archive.reader;
  const std::vector<VersionInfo>& versions = reader.versions();
  int64_t data = 0;
  for (const VersionInfo& v : versions) data += v.added;
  run.console.wholeRun(data);
  run.console.begin("Testing ", "every version", long(data));
  try {
    reader.checkEveryVersion();
  } catch (const Error& e) {
    if (e.systemCode() != 0) throw;
    run.console.interrupt();
    warn("%s\n", e.what());
    run.exitStatus = 1;
    return;
  }
  run.console.end("ok");
  printf("%d versions OK\n", int(versions.size()));
}

void testArchive(Run& run, const std::string& archiveName) {
  ReadArchive archive(run, archiveName, "Testing", "of");
  ArchiveReader& reader = archive.reader;
  if (run.command.at.text.empty() && reader.versions().size() > 1) return testEveryVersion(run, archive);
  const std::vector<Entry>& entries = archive.decoding(run);
  for (const Entry& e : entries) {
    // What extraction would refuse counts against the archive here too.
    const char* refusal = refusedEntry(reader, int(&e - entries.data()), e);
    if (refusal) {
      warn("%s: %s\n", printable(e.name).c_str(), refusal);
      run.exitStatus = 1;
    }
    run.console.begin("Testing ", e.name.c_str(), long(e.size));
    if (decodingFile(run, reader, e.name.c_str(), [&] { reader.skip(); }))
      run.console.end(refusal ? "not extractable" : "ok");
  }
  reader.close();
}

}  // namespace vemrik::cli
