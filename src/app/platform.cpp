// POSIX implementation of the front end's directory and file services.
#include "app/platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vemrik::cli {
namespace {

// What an interrupt must remove, set before the file is created and cleared
// after it is moved into place. A signal handler can only see globals.
char partialArchive[4096];
volatile sig_atomic_t havePartialArchive = 0;
char partialOutput[512];
volatile sig_atomic_t partialOutputDir = -1;

void onInterrupt(int sig) {
  if (havePartialArchive) unlink(partialArchive);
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
  errno = 0;
  while (const dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  }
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

bool makeDirectory(const char* path) { return mkdir(path, 0777) == 0; }

bool OutputFile::create(int dirfd, const std::string& leaf) {
  discard();
  dir = dirfd;
  name = leaf;
  unsigned x = unsigned(std::chrono::steady_clock::now().time_since_epoch().count()) ^ unsigned(getpid());
  for (int attempt = 0; attempt < 100; ++attempt) {
    x = x * 1664525u + 1013904223u;
    char suffix[16];
    snprintf(suffix, sizeof suffix, ".%08x", x);
    tmp = "." + leaf.substr(0, 200) + suffix + ".part";
    copyInto(partialOutput, sizeof partialOutput, tmp.c_str());
    partialOutputDir = dir;
    const int fd = openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      f = fdopen(fd, "wb");
      if (f) return true;
      ::close(fd);
      break;
    }
    partialOutputDir = -1;
    if (errno != EEXIST) break;
  }
  const int e = errno;
  discard();
  errno = e;
  return false;
}

unsigned OutputFile::restoredModeBits() {
  if (geteuid() == 0) return 01777;
  const mode_t mask = umask(0);
  umask(mask);
  return 0777 & ~unsigned(mask);
}

void OutputFile::setAttributes(unsigned mode, long long mtime, unsigned nanos) {
  if (!f) return;
  fflush(f);
  fchmod(fileno(f), mode_t(mode & 01777));
  const struct timespec times[2] = {{0, UTIME_OMIT}, {time_t(mtime), long(nanos)}};
  futimens(fileno(f), times);
}

bool OutputFile::commit() {
  if (!f) return false;
  FILE* out = f;
  f = nullptr;
  const bool written = !ferror(out);
  if (fclose(out) != 0 || !written) {
    const int e = errno;
    discard();
    errno = e;
    return false;
  }
  // Moved without replacing: a name that appeared meanwhile stays untouched.
  int r = renameat2(dir, tmp.c_str(), dir, name.c_str(), RENAME_NOREPLACE);
  if (r != 0 && (errno == EINVAL || errno == ENOSYS)) {
    r = linkat(dir, tmp.c_str(), dir, name.c_str(), 0);
    if (r == 0) unlinkat(dir, tmp.c_str(), 0);
  }
  if (r != 0) {
    const int e = errno;
    discard();
    errno = e;
    return false;
  }
  partialOutputDir = -1;
  ::close(dir);
  dir = -1;
  tmp.clear();
  return true;
}

void OutputFile::discard() {
  if (f) {
    fclose(f);
    f = nullptr;
  }
  if (dir >= 0) {
    if (!tmp.empty()) unlinkat(dir, tmp.c_str(), 0);
    partialOutputDir = -1;
    ::close(dir);
    dir = -1;
  }
  tmp.clear();
}

Reach reachParent(const std::string& dir, const std::string& rel, bool create, int* dirfd, std::string* leaf,
                  const std::function<void(const std::string&)>& made) {
  // The extraction directory is the user's choice, links and all.
  if (create) {
    for (size_t i = 0; i < dir.size(); ++i) {
      if (dir[i] != '/' && dir[i] != '\\') continue;
      const std::string part = dir.substr(0, i);
      if (makeDirectory(part.c_str())) made(part);
    }
  }
  int fd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? Reach::missing : Reach::failed;
  size_t start = 0;
  for (size_t i = 0; i < rel.size(); ++i) {
    if (rel[i] != '/' && rel[i] != '\\') continue;
    const std::string part = rel.substr(start, i - start);
    start = i + 1;
    if (part.empty() || part == ".") continue;
    int next = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && create && mkdirat(fd, part.c_str(), 0777) == 0) {
      made(dir + rel.substr(0, i));
      next = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) {
      const int e = errno;
      ::close(fd);
      errno = e;
      return e == ENOENT ? Reach::missing : e == ELOOP || e == ENOTDIR ? Reach::link : Reach::failed;
    }
    ::close(fd);
    fd = next;
  }
  *dirfd = fd;
  *leaf = rel.substr(start);
  return Reach::ok;
}

FILE* openExisting(int dirfd, const std::string& leaf) {
  const int fd = openat(dirfd, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, "rb");
  if (!f) ::close(fd);
  return f;
}

void installInterruptCleanup() {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, onInterrupt);
}

void setPartialArchive(const char* path) {
  havePartialArchive = 0;
  if (!path) return;
  copyInto(partialArchive, sizeof partialArchive, path);
  havePartialArchive = 1;
}

}  // namespace vemrik::cli
