// SPDX-License-Identifier: GPL-3.0-or-later
// Recursive directory walk that lists files in the archive writer. Nothing is
// left out silently: what cannot be read is reported with the system's reason
// and fails the run; links to directories, links that lead nowhere and
// special files inside a tree are left out with a line each.
#include "app/expand.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/console.h"
#include "app/platform.h"

namespace vemrik::cli {
namespace {

void cannotRead(const char* path, int err, WalkResult& result) {
  warn("%s: %s, skipping...\n", printable(path).c_str(), strerror(err));
  ++result.refused;
}

// Lists one regular file.
void list(ArchiveWriter& writer, std::vector<Listed>& listed, const char* path, const Walk& how, WalkResult& result) {
  std::FILE* f = fopen(path, "rb");
  if (!f) return cannotRead(path, errno, result);
  fseek(f, 0, SEEK_END);
  const long size = ftell(f);
  const int err = errno;
  if (size < 0) {
    fclose(f);
    return cannotRead(path, err, result);
  }
  // The writer reads the contents now for the order and the copies.
  Refusal refusal;
  try {
    StdioSource contents(f, path);
    refusal = writer.add(path + how.base, size, path, &contents);
  } catch (const Error& e) {
    fclose(f);
    if (e.systemCode() == 0) throw;
    return cannotRead(path, e.systemCode(), result);
  }
  fclose(f);
  switch (refusal) {
    case Refusal::none:
      listed.push_back({path, size, how.input});
      ++result.listed;
      return;
    case Refusal::tooLarge:
      warn("%s: too large (2 GiB or more), skipping...\n", printable(path).c_str());
      break;
    case Refusal::badName:
      warn("%s: name holds a TAB, CR, LF or 0x1A byte, which an archive cannot store, skipping...\n", printable(path).c_str());
      break;
  }
  ++result.refused;
}

void walk(ArchiveWriter& writer, std::vector<Listed>& listed, const char* path, const Walk& how, bool top,
          WalkResult& result) {
  struct stat st;
  if (lstat(path, &st) != 0) {
    if (errno != ENOENT || !top) cannotRead(path, errno, result);
    return;
  }
  if (S_ISLNK(st.st_mode)) {
    struct stat target;
    if (stat(path, &target) != 0) {
      if (errno != ENOENT) return cannotRead(path, errno, result);
      warn("%s: link that leads nowhere, left out\n", printable(path).c_str());
      ++result.leftOut;
      return;
    }
    // A link named on the command line is followed; inside a tree only
    // links to files are, so that walks cannot loop.
    if (S_ISDIR(target.st_mode) && !top) {
      warn("%s: link to a directory, left out\n", printable(path).c_str());
      ++result.leftOut;
      return;
    }
    st = target;
  }
  if (S_ISREG(st.st_mode)) {
    if (how.archiveKnown && st.st_dev == how.archiveDevice && st.st_ino == how.archiveInode) {
      warn("%s: file is the archive; not archived\n", printable(path).c_str());
      ++result.leftOut;
      return;
    }
    return list(writer, listed, path, how, result);
  }
  if (!S_ISDIR(st.st_mode)) {
    warn("%s: not a regular file, left out\n", printable(path).c_str());
    ++result.leftOut;
    return;
  }
  std::vector<std::string> entries;
  if (!listDirectory(path, entries)) return cannotRead(path, errno, result);
  for (const std::string& entry : entries) {
    // The root's children are "/etc", not "//etc", whose stored name would be absolute.
    const std::string dir(path);
    const std::string child = dir + (!dir.empty() && dir.back() == '/' ? "" : "/") + entry;
    walk(writer, listed, child.c_str(), how, false, result);
  }
}

}  // namespace

WalkResult expand(ArchiveWriter& writer, std::vector<Listed>& listed, const char* path, const Walk& how) {
  WalkResult result;
  walk(writer, listed, path, how, true, result);
  return result;
}

}  // namespace vemrik::cli
