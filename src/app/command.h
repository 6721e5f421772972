// SPDX-License-Identifier: GPL-3.0-or-later
// The command line read into one value: what the run does, with which
// options, on which names. Reading it prints nothing but the warnings about
// values it adjusts; what is wrong with it is thrown as an Error (usage).
#pragma once

#include <string>
#include <vector>

#include "vemrik/vemrik.h"

namespace vemrik::cli {

enum class Action {
  usage,     // no names: the usage text, and the run fails
  help,      // -h: the usage text and the forms and options beyond it
  version,   // -V
  compress,
  extract,
  list,
  test,
  update,    // -u: a new version of a block archive
  versions,  // --versions: the versions of archives
};

// Which version of an archive a run reads (--at): a number, or the last
// version made at or before a time; neither given, the last.
struct AtVersion {
  int number = 0;
  bool byDate = false;
  int64_t date = 0;  // seconds since 1970
  std::string text;  // as given, for messages
};

struct Command {
  Action action = Action::usage;
  // Started with one argument, as by dropping a file on the program: the
  // run waits for ENTER at its end.
  bool pause = false;
  // Compression's options, including the memory block archives may take
  // (the default resolved) and the threads, which reading uses too.
  WriterOptions writer;
  bool blocks = false;  // -B: a block archive
  bool force = false;   // -f
  bool toStdout = false;  // -c
  bool quiet = false;     // -q
  bool verbose = false;   // -v
  bool levelGiven = false;  // -0..-9: else an update codes at the archive's level
  bool readAll = false;     // --read-all
  AtVersion at;             // --at
  std::string stdinName = "stdin";  // --name: what "-" is stored as
  std::string kernel;               // VEMRIK_KERNEL: the mixer kernel, for tests

  // Compression: the archive to create (empty with -c, which writes it to
  // standard output) and the inputs, "-" for standard input. Where the
  // archive's name was made from the first input ("-5 a b c" makes
  // a.vemrik), that input may be missing without a word. An update has its
  // archive and inputs here too, the archive's name as given.
  std::string archive;
  std::vector<std::string> inputs;
  bool firstInputNamesArchive = false;
  bool archiveNamed = false;  // the archive's name was given, not made of the first input's

  // Extraction: the archive ("-" for standard input), the directory to
  // extract to (empty: beside the archive, or none with -c) and the members
  // to extract (none: all). Listing, testing and --versions: the archives.
  std::vector<std::string> archives;
  std::string target;
  std::vector<std::string> members;
};

// Reads argv; the environment's VEMRIK_THREADS and VEMRIK_KERNEL count too.
// Throws Error (usage) for what it cannot take.
Command readCommand(int argc, char** argv);

// True if the last component of a '/'-separated path is "." or "..", which
// name no directory by themselves: they are resolved first.
bool endsInDots(const std::string& path);

// The usage text of a run without names.
void printUsage();
// The usage text and what it leaves out.
void printHelp();

}  // namespace vemrik::cli
