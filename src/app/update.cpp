// SPDX-License-Identifier: GPL-3.0-or-later
// Updates: a new version of a block archive, walked from the inputs as a new
// archive's files are, its new data coded and appended to the archive in
// place under the archive's lock, made durable, and only then committed and
// made durable again. A missing archive is made as compression makes one.
// What fails or is interrupted before that cuts the archive back as it was.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "app/expand.h"
#include "app/platform.h"
#include "app/run.h"

namespace vemrik::cli {
namespace {

// A file opened only once its bytes are asked for: the updater reads none
// of a file it takes as unchanged, which may then even be unreadable.
class OpenedWhenRead : public Source {
  std::string path_;
  std::optional<files::InputFile> file_;

  files::InputFile& file() {
    if (!file_) file_.emplace(path_);
    return *file_;
  }

 public:
  explicit OpenedWhenRead(std::string path) : path_(std::move(path)) {}
  size_t readAt(int64_t offset, void* p, size_t n) override { return file().readAt(offset, p, n); }
  int64_t size() override { return file().size(); }
};

// The archive as it was when the update began: the updater takes its size
// for where the new bytes go, also while they are appended to the file.
class AsItWas : public Source {
  Source& bytes_;
  int64_t size_;

 public:
  explicit AsItWas(Source& bytes) : bytes_(bytes), size_(bytes.size()) {}
  size_t readAt(int64_t offset, void* p, size_t n) override {
    if (offset >= size_) return 0;
    return bytes_.readAt(offset, p, size_t(std::min(int64_t(n), size_ - offset)));
  }
  int64_t size() override { return size_; }
};

// A version keeps everything, with the attributes the walk found, by which
// the updater knows a file unchanged.
class UpdaterListing : public Listing {
  ArchiveUpdater& updater_;

 public:
  explicit UpdaterListing(ArchiveUpdater& updater) : updater_(updater) {}
  Refusal addFile(const char* path, const char* storedName, const struct stat& st) override {
    OpenedWhenRead contents(path);
    return updater_.add(storedName, int64_t(st.st_size), attributesOf(st), path, &contents);
  }
  Refusal addSymbolicLink(const char* storedName, const char* target, const char* label,
                          const Attributes& attributes) override {
    return updater_.addSymbolicLink(storedName, target, attributes, label);
  }
  Refusal addDirectory(const char* storedName, const char* label, const Attributes& attributes) override {
    return updater_.addDirectory(storedName, attributes, label);
  }
  Refusal addHardLink(const char* storedName, int first, const char* label) override {
    return updater_.addHardLink(storedName, first, label);
  }
  void setOwner(int entry, const Owner& owner) override { updater_.setOwner(entry, owner); }
  int files() const override { return updater_.files(); }
  bool keepsEverything() const override { return true; }
};

UpdateOptions updateOptions(const Command& c, int level) {
  UpdateOptions o;
  o.writer = c.writer;
  o.writer.level = level;
  o.readAll = c.readAll;
  o.date = int64_t(time(nullptr));
  o.name = c.archive;
  return o;
}

// Reads the archive's versions (bytes, empty for a new archive), at the
// level asked or else the archive's own.
void readVersions(Run& run, Source& bytes, std::optional<ArchiveUpdater>& updater) {
  const Command& c = run.command;
  updater.emplace(run.mem, run.console, bytes, updateOptions(c, c.writer.level));
  // The options come before the archive's level is known: read again where
  // that level is another.
  const int level = updater->archiveLevel();
  if (!c.levelGiven && level >= 0 && level != c.writer.level) {
    updater.reset();
    updater.emplace(run.mem, run.console, bytes, updateOptions(c, level));
  }
}

}  // namespace

void updateArchive(Run& run) {
  const Command& c = run.command;
  const std::string name = printable(c.archive);
  files::ArchiveAppend append;
  const files::Appending opened = append.open(c.archive);
  if (opened == files::Appending::locked) throw Error(ErrorKind::usage, name + ": another run is updating it");
  const bool fresh = opened == files::Appending::missing;
  BufferSource nothing(nullptr, 0);
  std::optional<files::InputFile> existing;
  std::optional<AsItWas> before;
  if (!fresh) {
    const int fd = dup(append.descriptor());
    if (fd < 0) throw Error::system(c.archive, errno);
    before.emplace(existing.emplace(fd, c.archive));
  }
  std::optional<ArchiveUpdater> updater;
  readVersions(run, fresh ? static_cast<Source&>(nothing) : *before, updater);
  const std::vector<VersionInfo>& versions = updater->versions();
  const int number = versions.empty() ? 1 : versions.back().number + 1;
  if (updater->interrupted() && number > 1)
    printf("%s: its last update was cut off; going on from version %d\n", name.c_str(), number - 1);
  else if (updater->interrupted())
    printf("%s: its first update was cut off; making it anew\n", name.c_str());

  // The archive grows while the walk is over: it is never its own input.
  struct stat self;
  const bool known = !fresh && fstat(append.descriptor(), &self) == 0;
  UpdaterListing listing(*updater);
  std::vector<Listed> paths;
  walkInputs(run, listing, paths, true, known ? &self : nullptr);
  if (updater->files() == 0) throw Error(ErrorKind::usage, "Nothing to archive in a new version");

  std::optional<files::ArchiveFile> created;
  // On the way out, before the archive is closed, nothing is left for an
  // interrupt to clean up.
  struct Forgotten {
    ~Forgotten() {
      setAppendedArchive(-1, 0);
      setPartialArchive(nullptr);
    }
  } forgotten;
  {
    const InterruptsHeld held;
    if (fresh) {
      created.emplace(c.archive);
      setPartialArchive(created->partialPath().c_str());
    } else {
      append.begin(updater->appendAt());
      setAppendedArchive(append.descriptor(), updater->appendAt());
    }
  }
  Sink& out = fresh ? static_cast<Sink&>(*created) : append;
  updater->start(out);
  printf("Updating archive %s: version %d, %d file(s), %d to code...\n", name.c_str(), number, updater->files(),
         updater->toCompress());
  int64_t toCode = 0;
  for (int k = 0; k < updater->toCompress(); ++k) toCode += paths[size_t(updater->compressedAt(k))].size;
  run.console.wholeRun(toCode);
  run.console.begin("", "Files to code", long(toCode));
  for (int k = 0; k < updater->toCompress(); ++k) {
    files::InputFile in(paths[size_t(updater->compressedAt(k))].path);
    updater->compressNext(in);
  }
  updater->finish();
  if (!fresh) append.sync();
  {
    // Once durable, the version stays, whatever comes.
    const InterruptsHeld held;
    updater->commit();
    if (fresh) {
      created->commit();
      setPartialArchive(nullptr);
    } else {
      append.sync();
      setAppendedArchive(-1, 0);
      append.keep();
    }
  }
  const VersionInfo& v = updater->added();
  run.console.end(std::to_string(v.coded).c_str());
  if (c.verbose)
    printf("%d file(s) unchanged by size and time, %ld bytes of data found stored already\n", updater->unchanged(),
           long(updater->reusedBytes()));
  printf("version %d: %ld new bytes of %ld -> %ld bytes added\n", v.number, long(v.added), long(v.bytes),
         long(v.coded));
}

}  // namespace vemrik::cli
