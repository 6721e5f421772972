// SPDX-License-Identifier: GPL-3.0-or-later
// Compression: the inputs walked into the writer's list, the archive
// written under a temporary name (or to standard output), and a line per
// file, or one for the run of a block archive.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "app/expand.h"
#include "app/platform.h"
#include "app/run.h"
#include "vemrik/testing.h"

namespace vemrik::cli {
namespace {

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

// An earlier archive of the name is replaced; anything else there is not,
// unless -f says so, as no compressor overwrites a file it did not make.
void refuseToReplace(const std::string& name) {
  struct stat st;
  bool archive = false;
  if (lstat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    files::InputFile existing(name);
    archive = looksLikeArchive(existing);
  }
  if (!archive)
    throw Error(ErrorKind::usage, printable(name) + " exists and is not a vemrik archive; -f replaces it");
}

// Lists standard input, spooled, in the writer; returns the spool.
int listStandardInput(Run& run, ArchiveWriter& writer, std::vector<Listed>& paths) {
  const int spool = spooledStandardInput();
  files::InputFile contents(dup(spool), "standard input");
  const int64_t size = contents.size();
  if (writer.add(run.command.stdinName.c_str(), size, "standard input", &contents) != Refusal::none)
    throw Error(ErrorKind::usage, "standard input: too large (2 GiB or more) or --name holds a TAB, CR, LF or 0x1A byte");
  paths.push_back({"-", size, 0});
  return spool;
}

}  // namespace

void walkInputs(Run& run, Listing& listing, std::vector<Listed>& paths, bool blocks, const struct stat* archive) {
  const Command& c = run.command;
  const size_t n = c.inputs.size();
  std::vector<std::string> inputs(n);  // each input as walked, and
  std::vector<int> bases(n, 0);        // where its stored names begin
  Keeping keeping;
  for (size_t i = 0; i < n; ++i) {
    files::Path copy(run.mem, c.inputs[i].c_str());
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
        s = real.emplace(run.mem, resolved.c_str()).data();
        len = int(strlen(s));
      }
    }
    int base = 0;
    for (int j = 0; j < len; ++j)
      if (s[j] == '/') base = j + 1;
    if (base == 0 && len > 1 && s[1] == ':') base = 2;
    inputs[i] = s;
    bases[i] = base;
    const Walk how = {base, int(i), archive != nullptr, archive ? archive->st_dev : 0, archive ? archive->st_ino : 0,
                      blocks ? &keeping : nullptr};
    const WalkResult found = expand(listing, paths, s, how);
    if (found.refused) run.exitStatus = 1;
    if (found.listed == 0 && found.refused == 0 && found.leftOut == 0 && (i > 0 || !c.firstInputNamesArchive)) {
      struct stat st;
      const bool directory = stat(s, &st) == 0 && S_ISDIR(st.st_mode);
      warn("%s: %s, skipping...\n", printable(s).c_str(), directory ? "no files in it" : "not found");
      run.exitStatus = 1;
    }
  }
  if (blocks && listFound(listing, paths, keeping) > 0) run.exitStatus = 1;
  refuseCollisions(paths, inputs, bases);
}

void compressFiles(Run& run) {
  const Command& c = run.command;
  const WriterOptions& options = c.writer;
  if (run.archiveOut >= 0 && isatty(run.archiveOut))
    throw Error(ErrorKind::usage, "-c would write the archive to a terminal; send it to a file or a pipe");
  ArchiveWriter writer(run.mem, run.console, options);
  if (!c.kernel.empty()) testing::useKernel(writer, c.kernel);
  std::vector<Listed> paths;
  const bool fromStdin = c.inputs.size() == 1 && c.inputs[0] == "-";
  const int spool = fromStdin ? listStandardInput(run, writer, paths) : -1;
  // An archive written into a tree it archives must not swallow its older
  // self (nor itself: its temporary file is only made after the walk).
  struct stat existing;
  const bool archiveExists = run.archiveOut >= 0 ? fstat(run.archiveOut, &existing) == 0 && S_ISREG(existing.st_mode)
                                                 : stat(c.archive.c_str(), &existing) == 0;
  WriterListing listing(writer);
  if (!fromStdin) walkInputs(run, listing, paths, options.blockSize != 0, archiveExists ? &existing : nullptr);
  if (writer.files() == 0) throw Error(ErrorKind::usage, "Nothing to compress\n");
  if (run.archiveOut < 0 && archiveExists && !c.force) refuseToReplace(c.archive);
  // The archive is written under a temporary name and moved into place at
  // the end, so a failed or interrupted run leaves any old archive as it was.
  std::optional<files::ArchiveFile> archive;
  PipedOutput piped;
  if (piped.open(run.archiveOut)) {
    writer.start(*piped.sink);
    printf("Creating an archive on standard output with %d file(s)...\n", writer.files());
  } else {
    {
      const InterruptsHeld held;
      archive.emplace(c.archive);
      setPartialArchive(archive->partialPath().c_str());
    }
    writer.start(*archive);
    printf("Creating archive %s with %d file(s)...\n", printable(c.archive).c_str(), writer.files());
  }
  const auto input = [&](const Listed& f) {
    return f.path == "-" ? files::InputFile(dup(spool), "standard input") : files::InputFile(f.path);
  };
  if (options.blockSize) {
    // The blocks take the files' bytes as they come: one line for the run.
    if (writer.blocks())
      describeBlocks(writer.blocks(), writer.blockSize(), writer.blockThreads(), options.threads, options.memory);
    run.console.wholeRun(writer.inputBytes());
    run.console.begin("", "All files", long(writer.inputBytes()));
    for (int k = 0; k < writer.files(); ++k) {
      const Listed& f = paths[size_t(writer.listedAt(k))];
      if (f.special) {
        BufferSource none(nullptr, 0);
        writer.compressNext(none, f.attributes);
        continue;
      }
      files::InputFile in = input(f);
      writer.compressNext(in, in.attributes());
    }
  } else {
    for (int k = 0; k < writer.files(); ++k) {
      const Listed& f = paths[size_t(writer.listedAt(k))];
      files::InputFile in = input(f);
      run.console.begin("", f.path == "-" ? "standard input" : f.path.c_str(), long(f.size));
      const int64_t started = clockMs();
      const int64_t coded = writer.compressNext(in, in.attributes());
      run.console.end(std::to_string(coded).c_str());
      if (c.verbose)
        printf("    %.1f%% of its size, %.2f sec\n", f.size ? 100.0 * double(coded) / double(f.size) : 0.0,
               double(clockMs() - started) / 1000.0);
    }
  }
  const int64_t size = writer.finish();
  if (options.blockSize) run.console.end(std::to_string(size).c_str());
  if (c.verbose && writer.copies())
    printf("%d file(s) of %ld bytes stored as copies of identical earlier ones\n", writer.copies(),
           long(writer.copiedBytes()));
  if (c.verbose && writer.deflateStreams())
    printf("%ld deflate streams, %ld bytes, coded as %ld bytes inflated\n", long(writer.deflateStreams()),
           long(writer.deflateBytes()), long(writer.inflatedBytes()));
  printf("%ld -> %ld\n", long(writer.inputBytes()), long(size));
  if (archive) {
    archive->commit();
    setPartialArchive(nullptr);
  }
  piped.finish();
}

}  // namespace vemrik::cli
