// SPDX-License-Identifier: GPL-3.0-or-later
// The program: reads the command, sets standard output up for it, runs the
// loop it asks for and reports the run. Every fatal error ends here as an
// Error.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <optional>

#include "app/command.h"
#include "app/console.h"
#include "app/platform.h"
#include "app/run.h"

namespace vemrik::cli {
namespace {

// With -c the archive or the members have standard output to themselves
// and every line goes to standard error; -q drops the lines.
void arrangeOutput(Run& run) {
  fflush(stdout);
  if (run.command.toStdout) {
    run.archiveOut = dup(1);
    dup2(2, 1);
  }
  if (run.command.quiet) {
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, 1);
      close(null);
    }
  }
  run.console.recheckTerminal();
}

void execute(Run& run, const int64_t startClock) {
  const Command& c = run.command;
  // The archive's name, counted in the run's memory account as the printed
  // figure has always counted it, made as it has always been made.
  std::optional<files::Path> archiveName;
  if (c.action == Action::extract) {
    archiveName.emplace(run.mem);
    *archiveName += c.archives[0].c_str();
  } else if (c.action == Action::compress) {
    archiveName.emplace(run.mem);
    if (c.archiveNamed) {
      *archiveName += c.archive.c_str();
    } else if (!c.toStdout) {
      *archiveName += c.archive.substr(0, c.archive.size() - std::strlen(".vemrik")).c_str();
      *archiveName += ".vemrik";
    }
  }
  switch (c.action) {
    case Action::usage:
      printUsage();
      quit();
    case Action::help:
      printHelp();
      return;
    case Action::version:
      printf("vemrik %s\n", version());
      return;
    case Action::list:
      // A listing is the answer, not chatter that -q drops (and -c does
      // not go with it).
      for (const std::string& a : c.archives) listArchive(run, a);
      return;
    case Action::test:
      arrangeOutput(run);
      for (const std::string& a : c.archives) testArchive(run, a);
      break;
    case Action::extract:
      arrangeOutput(run);
      extractFiles(run, c.archives[0]);
      break;
    case Action::compress:
      arrangeOutput(run);
      compressFiles(run);
      break;
    case Action::update:
      arrangeOutput(run);
      updateArchive(run);
      break;
    case Action::versions:
      // An answer, as a listing is.
      for (const std::string& a : c.archives) listVersions(run, a);
      return;
  }
  printf("Time %1.2f sec, used %lld bytes of memory\n", double(clockMs() - startClock) / 1000.0,
         static_cast<long long>(run.mem.peak()));
}

}  // namespace
}  // namespace vemrik::cli

int main(int argc, char** argv) {
  using namespace vemrik;
  const int64_t startClock = cli::clockMs();
  // Off a terminal too, each result line reaches a log as it is made, not
  // when the buffer fills or the run ends.
  if (!cli::isTerminal(stdout)) setvbuf(stdout, nullptr, _IOLBF, 0);
  cli::installInterruptCleanup();
  cli::ignoreClosedPipes();
  bool pause = argc == 2;
  int status = 1;
  cli::Command command;
  cli::Run run(command);
  try {
    command = cli::readCommand(argc, argv);
    pause = command.pause;
    cli::execute(run, startClock);
    status = run.exitStatus;
  } catch (const Error& e) {
    run.console.interrupt();
    // A system error's text names the file as it is; printed, its name is
    // escaped.
    if (e.systemCode() != 0)
      cli::systemError(e.file().c_str(), e.systemCode());
    else if (*e.what())
      cli::warn("%s\n", e.what());
  } catch (const std::bad_alloc&) {
    cli::warn("Out of memory\n");
  }
  if (pause) {
    puts("\nClose this window or press ENTER to continue...");
    getchar();
  }
  return status;
}
