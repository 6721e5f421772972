// SPDX-License-Identifier: GPL-3.0-or-later
// The per-file loops of a run: compressing into a new archive, updating a
// block archive, and extracting, comparing, listing and testing an existing
// one. They share the run's memory account, console and exit status, and
// standard output as -c keeps it.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>

#include "app/command.h"
#include "app/expand.h"
#include "app/console.h"
#include "vemrik/files.h"
#include "vemrik/vemrik.h"

namespace vemrik::cli {

struct Run {
  const Command& command;
  MemoryAccount mem;
  Console console;
  int exitStatus = 0;
  // With -c: where the archive or the members go (standard output, kept
  // apart from the lines, which then go to standard error); -1 otherwise.
  int archiveOut = -1;

  explicit Run(const Command& c) : command(c) {}
};

// Walks the command's inputs into listing, each listed file into paths; a
// block archive's (blocks) are listed once all are walked. The archive
// written, where it exists already (archive: what stat says of it), is no
// input. Two inputs that would store one name twice are refused.
void walkInputs(Run& run, Listing& listing, std::vector<Listed>& paths, bool blocks, const struct stat* archive);

void compressFiles(Run& run);
void updateArchive(Run& run);
void listVersions(Run& run, const std::string& archiveName);
void extractFiles(Run& run, const std::string& archiveName);
void listArchive(Run& run, const std::string& archiveName);
void testArchive(Run& run, const std::string& archiveName);

// Standard output as -c keeps it for the archive or the members.
struct PipedOutput {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file{nullptr, fclose};
  std::optional<StdioSink> sink;

  // Takes fd over (leaving -1 behind); false if it is -1 already.
  bool open(int& fd);
  void finish();
};

// A descriptor of a temporary file that holds all of standard input, with
// the mode a new file of this user gets: an archive's header needs its
// input's size before the data, and a reader seeks in its archive. The
// temporary file takes as much room in the temporary directory as the
// input has bytes, and goes when the descriptor is closed.
int spooledStandardInput();
// Standard input as a descriptor that can seek: itself where it is a
// regular file, read from its start, else spooled.
int seekableStandardInput();

// The run ends; the reason has been printed.
[[noreturn]] void quit();

}  // namespace vemrik::cli
