// POSIX implementation of the front end's directory and file services.
#include "app/platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace vemrik::cli {

bool isDirectory(const char* path, bool followLink) {
  struct stat st;
  const int r = followLink ? stat(path, &st) : lstat(path, &st);
  return r == 0 && S_ISDIR(st.st_mode);
}

bool isRegularFile(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

std::vector<std::string> listDirectory(const char* path) {
  std::vector<std::string> names;
  DIR* d = opendir(path);
  if (!d) return names;
  while (const dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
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

FILE* createExclusive(const char* path) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, "wb");
  if (!f) close(fd);
  return f;
}

}  // namespace vemrik::cli
