// SPDX-License-Identifier: GPL-3.0-or-later
// Recursive directory walk that lists files in a new archive or a version. Nothing is
// left out silently: what cannot be read is reported with the system's reason
// and fails the run; for one stream, links to directories, links that lead
// nowhere and special files inside a tree are left out with a line each. A
// block archive's walk keeps links and directories, and lists what it found
// once every input is walked, when it knows whether any of it needs more
// than a plain archive of files keeps.
#include "app/expand.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstring>
#include <set>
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

// Counts what the writer took, or says why it did not.
bool taken(Refusal refusal, const char* path, WalkResult& result) {
  switch (refusal) {
    case Refusal::none:
      ++result.listed;
      return true;
    case Refusal::tooLarge:
      warn("%s: too large (2 GiB or more), skipping...\n", printable(path).c_str());
      break;
    case Refusal::badName:
      warn("%s: name holds a TAB, CR, LF or 0x1A byte, which an archive cannot store, skipping...\n", printable(path).c_str());
      break;
  }
  ++result.refused;
  return false;
}

// The owner of what st describes, with the names the system has for it,
// each looked up once a run.
Owner ownerOf(const struct stat& st, Keeping& keeping) {
  Owner o;
  o.uid = uint32_t(st.st_uid);
  o.gid = uint32_t(st.st_gid);
  const auto user = keeping.users.find(o.uid);
  if (user != keeping.users.end()) {
    o.user = user->second;
  } else {
    const struct passwd* pw = getpwuid(st.st_uid);
    o.user = keeping.users[o.uid] = pw ? pw->pw_name : "";
  }
  const auto group = keeping.groups.find(o.gid);
  if (group != keeping.groups.end()) {
    o.group = group->second;
  } else {
    const struct group* gr = getgrgid(st.st_gid);
    o.group = keeping.groups[o.gid] = gr ? gr->gr_name : "";
  }
  return o;
}

// Lists one regular file.
void list(Listing& listing, std::vector<Listed>& listed, const char* path, const struct stat& st, int base, int input,
          WalkResult& result) {
  Refusal refusal;
  try {
    refusal = listing.addFile(path, path + base, st);
  } catch (const Error& e) {
    if (e.systemCode() == 0) throw;
    return cannotRead(path, e.systemCode(), result);
  }
  if (taken(refusal, path, result)) listed.push_back({path, int64_t(st.st_size), input});
}

// A block archive's symbolic link, as found: its target is read now.
void findLink(const char* path, const Walk& how, const struct stat& st, WalkResult& result) {
  std::vector<char> target(size_t(st.st_size > 0 ? st.st_size : 255) + 1);
  ssize_t n = readlink(path, target.data(), target.size());
  // A link that grew since lstat is read at its longest.
  if (n >= 0 && size_t(n) == target.size()) {
    target.resize(PATH_MAX + 1);
    n = readlink(path, target.data(), target.size());
    if (n >= 0 && size_t(n) == target.size()) errno = ENAMETOOLONG, n = -1;
  }
  if (n < 0) return cannotRead(path, errno, result);
  how.keeping->found.push_back({path, how.base, how.input, st, std::string(target.data(), size_t(n)), false});
  ++result.listed;
}

void walk(Listing& listing, std::vector<Listed>& listed, const char* path, const Walk& how, bool top,
          WalkResult& result) {
  struct stat st;
  if (lstat(path, &st) != 0) {
    if (errno != ENOENT || !top) cannotRead(path, errno, result);
    return;
  }
  if (S_ISLNK(st.st_mode) && how.keeping) return findLink(path, how, st, result);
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
    if (!how.keeping) return list(listing, listed, path, st, how.base, how.input, result);
    how.keeping->found.push_back({path, how.base, how.input, st, std::string(), false});
    ++result.listed;
    return;
  }
  if (!S_ISDIR(st.st_mode)) {
    warn("%s: not a regular file, left out\n", printable(path).c_str());
    ++result.leftOut;
    return;
  }
  std::vector<std::string> entries;
  if (!listDirectory(path, entries)) return cannotRead(path, errno, result);
  // The root has no name to store.
  if (how.keeping && path[how.base]) {
    how.keeping->found.push_back({path, how.base, how.input, st, std::string(), entries.empty()});
    ++result.listed;
  }
  for (const std::string& entry : entries) {
    // The root's children are "/etc", not "//etc", whose stored name would be absolute.
    const std::string dir(path);
    const std::string child = dir + (!dir.empty() && dir.back() == '/' ? "" : "/") + entry;
    walk(listing, listed, child.c_str(), how, false, result);
  }
}

// Whether anything found needs what only version 4 of a block table
// keeps: a symbolic link, a file met by a second hard link, an empty
// directory, or an owner other than the one archiving.
bool needsMore(const std::vector<Found>& found) {
  std::set<std::pair<dev_t, ino_t>> seen;
  for (const Found& f : found) {
    if (S_ISLNK(f.st.st_mode) || f.empty || f.st.st_uid != geteuid() || f.st.st_gid != getegid()) return true;
    if (S_ISREG(f.st.st_mode) && f.st.st_nlink > 1 && !seen.emplace(f.st.st_dev, f.st.st_ino).second) return true;
  }
  return false;
}

}  // namespace

Attributes attributesOf(const struct stat& st) {
  Attributes a;
  a.mode = uint32_t(st.st_mode & 07777);
  a.mtime = int64_t(st.st_mtim.tv_sec);
  a.mtimeNanos = uint32_t(st.st_mtim.tv_nsec);
  return a;
}

// The writer learns the size from the open file, as it reads it.
Refusal WriterListing::addFile(const char* path, const char* storedName, const struct stat&) {
  std::FILE* f = fopen(path, "rb");
  if (!f) throw Error::system(path, errno);
  fseek(f, 0, SEEK_END);
  const long size = ftell(f);
  const int err = errno;
  if (size < 0) {
    fclose(f);
    throw Error::system(path, err);
  }
  try {
    StdioSource contents(f, path);
    const Refusal refusal = writer_.add(storedName, size, path, &contents);
    fclose(f);
    return refusal;
  } catch (const Error&) {
    fclose(f);
    throw;
  }
}

int listFound(Listing& listing, std::vector<Listed>& listed, Keeping& keeping) {
  WalkResult result;
  const bool all = listing.keepsEverything() || needsMore(keeping.found);
  // The file each (device, inode) of several links was first listed as.
  std::map<std::pair<dev_t, ino_t>, int> firstOf;
  for (const Found& f : keeping.found) {
    const char* path = f.path.c_str();
    const char* stored = path + f.base;
    const int files = listing.files();
    const Attributes attributes = attributesOf(f.st);
    if (S_ISREG(f.st.st_mode)) {
      const auto id = std::make_pair(f.st.st_dev, f.st.st_ino);
      const auto first = all && f.st.st_nlink > 1 ? firstOf.find(id) : firstOf.end();
      if (first == firstOf.end()) {
        list(listing, listed, path, f.st, f.base, f.input, result);
        if (all && f.st.st_nlink > 1 && listing.files() > files) firstOf.emplace(id, files);
      } else if (taken(listing.addHardLink(stored, first->second, path), path, result)) {
        listed.push_back({path, 0, f.input, true, attributes});
      }
    } else if (all && taken(S_ISLNK(f.st.st_mode) ? listing.addSymbolicLink(stored, f.target.c_str(), path, attributes)
                                                  : listing.addDirectory(stored, path, attributes),
                            path, result)) {
      listed.push_back({path, 0, f.input, true, attributes});
    }
    if (all && listing.files() > files) listing.setOwner(files, ownerOf(f.st, keeping));
  }
  return result.refused;
}

WalkResult expand(Listing& listing, std::vector<Listed>& listed, const char* path, const Walk& how) {
  WalkResult result;
  walk(listing, listed, path, how, true, result);
  return result;
}

}  // namespace vemrik::cli
