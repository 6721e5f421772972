// SPDX-License-Identifier: GPL-3.0-or-later
// POSIX implementation of the front end's operating-system services.
#include "app/platform.h"

#include <dirent.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vemrik::cli {
namespace {

// What an interrupt must remove, set before the file is created and cleared
// after it is moved into place, and the archive an update must cut back to
// its size before, until its new version is durable. A signal handler can
// only see globals.
char partialArchive[4096];
// Tells the handler whether partialArchive holds a path; sig_atomic_t is read and written whole
// even when a signal lands in between.
volatile sig_atomic_t havePartialArchive = 0;
char partialOutput[512];
volatile sig_atomic_t partialOutputDir = -1;
off_t appendedSize = 0;
volatile sig_atomic_t appendedArchive = -1;

// Calls only what a signal handler may call, so no stdio and no allocation. The default action is
// put back before raise, or the signal would come here again instead of ending the process.
void onInterrupt(int sig) {
  if (havePartialArchive) unlink(partialArchive);
  if (appendedArchive >= 0 && ftruncate(appendedArchive, appendedSize) == 0) fsync(appendedArchive);
  if (partialOutputDir >= 0) unlinkat(partialOutputDir, partialOutput, 0);
  signal(sig, SIG_DFL);
  raise(sig);
}

void copyInto(char* to, size_t size, const char* from) {
  const size_t n = strlen(from) < size - 1 ? strlen(from) : size - 1;
  memcpy(to, from, n);
  to[n] = 0;
}

}  // namespace

bool listDirectory(const char* path, std::vector<std::string>& names) {
  DIR* d = opendir(path);
  if (!d) return false;
  // readdir returns null both at the end and on an error; only errno, cleared beforehand, tells
  // them apart.
  errno = 0;
  while (const dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  }
  // Kept because closedir and the sort may change errno before the caller reads it.
  const int e = errno;
  closedir(d);
  std::sort(names.begin(), names.end());
  errno = e;
  return e == 0;
}

std::string resolvedPath(const char* path) {
  char* real = realpath(path, nullptr);
  if (!real) return std::string();
  std::string result(real);
  free(real);
  return result;
}

bool isTerminal(FILE* f) { return isatty(fileno(f)) == 1; }

int usableProcessors() {
  cpu_set_t set;
  // Fails where the kernel's CPU mask is larger than cpu_set_t; the online count then stands in,
  // and 1 if that is unknown too.
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? int(online) : 1;
}

long long availableMemory() {
  if (std::FILE* f = fopen("/proc/meminfo", "r")) {
    char line[128];
    long long kib = 0;
    while (fgets(line, sizeof line, f))
      if (sscanf(line, "MemAvailable: %lld kB", &kib) == 1) break;
    fclose(f);
    // The line counts in KiB: 2048 kB gives 2097152 bytes.
    if (kib > 0) return kib * 1024;
  }
  const long pages = sysconf(_SC_AVPHYS_PAGES), size = sysconf(_SC_PAGESIZE);
  return pages > 0 && size > 0 ? (long long)pages * size : 0;
}

void installInterruptCleanup() {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, onInterrupt);
}

void ignoreClosedPipes() { signal(SIGPIPE, SIG_IGN); }

InterruptsHeld::InterruptsHeld() {
  sigset_t interrupts;
  sigemptyset(&interrupts);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&interrupts, sig);
  sigprocmask(SIG_BLOCK, &interrupts, &before);
}

// Puts back the saved mask instead of unblocking the three signals, so one blocked before stays
// blocked and holds can nest. A signal that came meanwhile is delivered here.
InterruptsHeld::~InterruptsHeld() { sigprocmask(SIG_SETMASK, &before, nullptr); }

// The flag drops before the path changes and rises after it is complete, so a signal in between
// finds no archive rather than half a path.
void setPartialArchive(const char* path) {
  havePartialArchive = 0;
  if (!path) return;
  copyInto(partialArchive, sizeof partialArchive, path);
  havePartialArchive = 1;
}

// The descriptor doubles as the flag, so it is set last. It is not duplicated: it must stay open
// until this is called again with -1.
void setPartialOutput(int dirfd, const char* name) {
  partialOutputDir = -1;
  if (dirfd < 0 || !name) return;
  copyInto(partialOutput, sizeof partialOutput, name);
  partialOutputDir = dirfd;
}

// The size goes in before the descriptor, or an interrupt could cut the archive to an earlier
// size.
void setAppendedArchive(int fd, int64_t size) {
  appendedArchive = -1;
  if (fd < 0) return;
  appendedSize = off_t(size);
  appendedArchive = fd;
}

}  // namespace vemrik::cli
