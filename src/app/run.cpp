// SPDX-License-Identifier: GPL-3.0-or-later
// What the loops share beyond the run's state: standard output kept for the
// archive or the members, and the end of a run whose reason is printed.
#include "app/run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vemrik::cli {

bool PipedOutput::open(int& fd) {
  if (fd < 0) return false;
  file.reset(fdopen(fd, "wb"));
  if (!file) throw Error::system("standard output", errno);
  fd = -1;
  sink.emplace(file.get(), "standard output");
  return true;
}

void PipedOutput::finish() {
  if (file && fflush(file.get()) != 0) throw Error::system("standard output", errno);
}

int spooledStandardInput() {
  std::FILE* spool = tmpfile();
  if (!spool) throw Error::system("a temporary file", errno);
  const int fd = dup(fileno(spool));
  fclose(spool);
  if (fd < 0) throw Error::system("a temporary file", errno);
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(0, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || write(fd, buffer, size_t(n)) != n) {
      const int e = errno;
      close(fd);
      throw Error::system(n < 0 ? "standard input" : "a temporary file", e);
    }
  }
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);
  return fd;
}

int seekableStandardInput() {
  struct stat st;
  if (fstat(0, &st) == 0 && S_ISREG(st.st_mode)) {
    const int fd = dup(0);
    if (fd < 0) throw Error::system("standard input", errno);
    return fd;
  }
  return spooledStandardInput();
}

void quit() { throw Error(ErrorKind::usage, std::string()); }

}  // namespace vemrik::cli
