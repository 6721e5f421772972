// SPDX-License-Identifier: GPL-3.0-or-later
// What the loops share beyond the run's state: standard output kept for the
// archive or the members, and the end of a run whose reason is printed.
#include "app/run.h"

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

void quit() { throw Error(ErrorKind::usage, std::string()); }

}  // namespace vemrik::cli
