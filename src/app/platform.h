// SPDX-License-Identifier: GPL-3.0-or-later
// The few operating-system services the front end needs beyond stdio and the
// library's file-system side: directory listing, path resolution, the
// terminal test, the processor count, and clean-up on an interrupt.
#pragma once

#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace vemrik::cli {

// The names of the entries of a directory, "." and ".." left out, sorted by
// byte value so that archives of the same tree come out the same everywhere.
// False (errno set) if the directory cannot be read.
bool listDirectory(const char* path, std::vector<std::string>& names);

// The absolute path with every ".", ".." and symbolic link resolved; empty if
// path does not exist.
std::string resolvedPath(const char* path);

// True if the stream is a terminal, where a counter can be redrawn in place.
bool isTerminal(FILE* f);

// The processors this process may run on, which a CPU set or taskset can
// make fewer than those online.
int usableProcessors();

// The memory the system could give this process now without swapping, in
// bytes; 0 if it does not say.
long long availableMemory();

// Removes the partial outputs of the run when it is interrupted: the handler
// for SIGINT, SIGTERM and SIGHUP removes them and then ends the process by
// the same signal.
void installInterruptCleanup();
// A reader of standard output that went away (vemrik ... | head) makes
// later writes there fail instead of ending the process: what is printed is
// lost, but the archive or the files being written are finished.
void ignoreClosedPipes();

// Holds SIGINT, SIGTERM and SIGHUP back while it lives, so that an interrupt
// cannot fall between making a partial file and naming it for removal.
class InterruptsHeld {
  sigset_t before;

 public:
  InterruptsHeld();
  ~InterruptsHeld();
  InterruptsHeld(const InterruptsHeld&) = delete;
  InterruptsHeld& operator=(const InterruptsHeld&) = delete;
};

// The partial archive to remove on an interrupt (null: none).
void setPartialArchive(const char* path);
// The partial file of an extraction to remove on an interrupt: its name in
// the directory dirfd (-1: none).
void setPartialOutput(int dirfd, const char* name);
// The archive an update appends to, to cut back to size on an interrupt:
// its descriptor (-1: none).
void setAppendedArchive(int fd, int64_t size);

}  // namespace vemrik::cli
