// SPDX-License-Identifier: GPL-3.0-or-later
// POSIX implementation of the file-system side of a run.
#include "vemrik/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "core/primitives.h"

namespace vemrik::files {
namespace {

// Reads errno at the moment of the call, so callers that clean up first save errno and put it
// back, because a close in between may change it.
[[noreturn]] void systemFailure(const std::string& name) { throw Error::system(name, errno); }

// A random suffix for a temporary name: time, process and an address, so
// that two runs at once pick different names.
uint64_t seedFor(const void* p) {
  // The shift binds tighter than ^, so the process id goes into the upper 32 bits before the three
  // values are mixed.
  return uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) ^ uint64_t(getpid()) << 32 ^
         uint64_t(reinterpret_cast<uintptr_t>(p));
}

}  // namespace

struct Path::Impl {
  String s;
  Impl(MemoryAccount& mem, const char* text) : s(mem, text) {}
};

Path::Path(MemoryAccount& mem, const char* s) : impl_(new Impl(mem, s)) {}
Path::~Path() = default;
Path& Path::operator+=(const char* s) {
  impl_->s += s;
  return *this;
}
const char* Path::c_str() const { return impl_->s.c_str(); }
char* Path::data() { return impl_->s.data(); }

InputFile::InputFile(const std::string& path) : f_(fopen(path.c_str(), "rb")), name_(path) {
  if (!f_) systemFailure(name_);
}

// Takes ownership of fd: on success the destructor's fclose closes it, and on failure it is closed
// here, since no destructor runs for a constructor that throws.
InputFile::InputFile(int fd, std::string name) : f_(fdopen(fd, "rb")), name_(std::move(name)) {
  if (!f_) {
    const int e = errno;
    ::close(fd);
    errno = e;
    systemFailure(name_);
  }
}

InputFile::~InputFile() { fclose(f_); }

size_t InputFile::readAt(int64_t offset, void* p, size_t n) { return StdioSource(f_, name_).readAt(offset, p, n); }
int64_t InputFile::size() { return StdioSource(f_, name_).size(); }

Attributes InputFile::attributes() const {
  Attributes a;
  struct stat st;
  if (fstat(fileno(f_), &st) != 0) systemFailure(name_);
  // Drops the file type bits and keeps permissions, setuid, setgid and sticky: 0100644 becomes
  // 0644.
  a.mode = uint32_t(st.st_mode & 07777);
  a.mtime = int64_t(st.st_mtim.tv_sec);
  a.mtimeNanos = uint32_t(st.st_mtim.tv_nsec);
  return a;
}

// The temporary file's permissions are those a plain creation of path
// would get.
ArchiveFile::ArchiveFile(const std::string& path) : path_(path) {
  // dir keeps its trailing slash, so "a/b.x" splits into "a/" and "b.x". The temporary file thus
  // sits beside its target, and the rename in commit() stays within one directory.
  const size_t slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  uint64_t x = seedFor(this);
  for (int attempt = 0; attempt < 100; ++attempt) {
    // A step of a linear congruential generator; the suffix uses the upper 32 bits because the low
    // bits of such a generator repeat after short periods.
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    char suffix[24];
    snprintf(suffix, sizeof suffix, ".%08x.part", unsigned(x >> 32));
    partial_ = dir + "." + base + suffix;
    const int fd = open(partial_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      f_ = fdopen(fd, "wb");
      if (f_) return;
      const int e = errno;
      ::close(fd);
      unlink(partial_.c_str());
      errno = e;
      break;
    }
    // Only a name that is already taken is worth another attempt; any other error would just
    // recur.
    if (errno != EEXIST) break;
  }
  partial_.clear();
  systemFailure(path_);
}

// Without a successful commit() the partial file is removed. That includes a failed rename, where
// f_ is already null but partial_ is still set.
ArchiveFile::~ArchiveFile() {
  if (f_) fclose(f_);
  if (!partial_.empty()) unlink(partial_.c_str());
}

void ArchiveFile::write(const void* p, size_t n) {
  if (!f_) throw Error(ErrorKind::usage, "the archive was committed already");
  if (n && fwrite(p, 1, n, f_) != n) systemFailure(path_);
}

// The data is flushed and synced before the rename, so path_ never names a file whose bytes have
// yet to be handed to the disk. f_ is cleared first so that no error path leaves the destructor a
// stream to close twice.
void ArchiveFile::commit() {
  if (!f_) return;
  std::FILE* f = f_;
  f_ = nullptr;
  if (fflush(f) != 0 || fsync(fileno(f)) != 0) {
    const int e = errno;
    fclose(f);
    errno = e;
    systemFailure(path_);
  }
  if (fclose(f) != 0) systemFailure(path_);
  if (rename(partial_.c_str(), path_.c_str()) != 0) systemFailure(path_);
  partial_.clear();
}

ArchiveAppend::~ArchiveAppend() {
  if (fd_ < 0) return;
  // A begun_ still set here means the append did not finish, so the file is cut back to the length
  // it had at that offset.
  if (begun_ >= 0 && ftruncate(fd_, off_t(begun_)) == 0) fsync(fd_);
  ::close(fd_);
}

void ArchiveAppend::fail() { systemFailure(path_); }

// Non-blocking, so that a FIFO of that name is refused rather than waited on.
Appending ArchiveAppend::open(const std::string& path) {
  path_ = path;
  fd_ = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0 && errno == ENOENT) return Appending::missing;
  if (fd_ < 0) fail();
  struct stat st;
  if (fstat(fd_, &st) != 0) fail();
  if (!S_ISREG(st.st_mode)) {
    ::close(fd_);
    // Cleared so that the destructor does not close the same descriptor again.
    fd_ = -1;
    throw Error::system(path_, EINVAL);
  }
  if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    // The descriptor stays open in this case; the destructor closes it, and truncates nothing
    // because begin() has not run.
    if (errno == EWOULDBLOCK) return Appending::locked;
    fail();
  }
  return Appending::ok;
}

void ArchiveAppend::begin(int64_t at) {
  // begun_ stays put as the point to cut back to, while at_ moves on with each write.
  begun_ = at;
  at_ = at;
}

void ArchiveAppend::write(const void* p, size_t n) {
  if (begun_ < 0) throw Error(ErrorKind::usage, "appending has not begun, or has ended");
  const char* bytes = static_cast<const char*>(p);
  while (n > 0) {
    // pwrite may take fewer bytes than asked: if 4 of 10 are written, the loop goes on with 6
    // bytes at at_ + 4.
    const ssize_t w = pwrite(fd_, bytes, n, off_t(at_));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      // A write of zero bytes sets no errno, so one is supplied; retrying instead could loop
      // forever.
      if (w == 0) errno = ENOSPC;
      fail();
    }
    bytes += w;
    n -= size_t(w);
    at_ += w;
  }
}

void ArchiveAppend::sync() {
  if (fsync(fd_) != 0) fail();
}

unsigned restoredModeBits() {
  if (geteuid() == 0) return 01777;
  // umask can only be read by setting it, so the old value is put straight back. With a umask of
  // 022 the result is 0755.
  const mode_t mask = umask(0);
  umask(mask);
  return 0777 & ~unsigned(mask);
}

void OutputFile::fail() {
  const int e = errno;
  discard();
  errno = e;
  systemFailure(label_);
}

// Takes ownership of dirfd, which commit() or discard() closes. Whatever an earlier create() left
// uncommitted is discarded first.
void OutputFile::create(int dirfd, const std::string& leaf, const std::string& name) {
  discard();
  dir_ = dirfd;
  name_ = leaf;
  label_ = name;
  uint64_t x = seedFor(this);
  for (int attempt = 0; attempt < 100; ++attempt) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    char suffix[16];
    snprintf(suffix, sizeof suffix, ".%08x", unsigned(x >> 32));
    // Cutting leaf to 200 bytes bounds the name at 1 + 200 + 9 + 5 = 215 bytes, below the usual
    // limit of 255.
    tmp_ = "." + leaf.substr(0, 200) + suffix + ".part";
    const int fd = openat(dir_, tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      f_ = fdopen(fd, "wb");
      if (f_) return;
      const int e = errno;
      ::close(fd);
      errno = e;
      fail();
    }
    if (errno != EEXIST) break;
  }
  // No temporary file was made, so none of that name is removed.
  tmp_.clear();
  fail();
}

// A write that fails is seen by commit(), through the stream's error flag.
void OutputFile::write(const void* p, size_t n) {
  if (f_ && n) fwrite(p, 1, n, f_);
}

void OutputFile::setAttributes(const Attributes& a) {
  if (!f_) return;
  // Buffered bytes go out before the times are set, since a later write would move the
  // modification time again. For the same reason this belongs after the last write().
  fflush(f_);
  fchmod(fileno(f_), mode_t(a.mode & 01777));
  const struct timespec times[2] = {{0, UTIME_OMIT}, {time_t(a.mtime), long(a.mtimeNanos)}};
  futimens(fileno(f_), times);
}

void OutputFile::commit(bool replace) {
  if (!f_) throw Error(ErrorKind::usage, "no file was created");
  std::FILE* out = f_;
  f_ = nullptr;
  // The error flag must be read before fclose, which destroys the stream.
  const bool written = !ferror(out);
  if (fclose(out) != 0 || !written) fail();
  // Moved without replacing, unless asked: a name that appeared meanwhile
  // stays untouched.
  int r = replace ? renameat(dir_, tmp_.c_str(), dir_, name_.c_str())
                  : renameat2(dir_, tmp_.c_str(), dir_, name_.c_str(), RENAME_NOREPLACE);
  // The kernel or file system may not support RENAME_NOREPLACE. A hard link also fails when the
  // name exists, so the rule of not replacing still holds; the temporary name is then removed.
  if (r != 0 && !replace && (errno == EINVAL || errno == ENOSYS)) {
    r = linkat(dir_, tmp_.c_str(), dir_, name_.c_str(), 0);
    if (r == 0) unlinkat(dir_, tmp_.c_str(), 0);
  }
  if (r != 0) fail();
  ::close(dir_);
  dir_ = -1;
  tmp_.clear();
}

void OutputFile::discard() {
  if (f_) {
    fclose(f_);
    f_ = nullptr;
  }
  if (dir_ >= 0) {
    // The temporary name is relative to dir_, so it must be removed before that descriptor is
    // closed.
    if (!tmp_.empty()) unlinkat(dir_, tmp_.c_str(), 0);
    ::close(dir_);
    dir_ = -1;
  }
  tmp_.clear();
}

// Walks rel one component at a time from an open descriptor, so that O_NOFOLLOW applies to each
// directory and not just the last. For "a/b/c.txt" it opens a, then b, and returns b's descriptor,
// which the caller then owns, with the leaf "c.txt".
Reach reachParent(const std::string& dir, const std::string& rel, bool create, int* dirfd, std::string* leaf,
                  DirectoryMade& made) {
  // The extraction directory is the user's choice, links and all.
  if (create) {
    // Only prefixes that end at a separator are made: "out/x/" makes "out" and "out/x", but
    // "out/x" makes just "out". Failures of mkdir are passed over, as the directory often exists
    // already; the open below reports a real problem.
    for (size_t i = 0; i < dir.size(); ++i) {
      if (dir[i] != '/' && dir[i] != '\\') continue;
      const std::string part = dir.substr(0, i);
      if (!part.empty() && mkdir(part.c_str(), 0777) == 0) made.made(part);
    }
  }
  int fd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT && !create) return Reach::missing;
  if (fd < 0) systemFailure(dir.empty() ? "." : dir);
  size_t start = 0;
  for (size_t i = 0; i < rel.size(); ++i) {
    if (rel[i] != '/' && rel[i] != '\\') continue;
    const std::string part = rel.substr(start, i - start);
    start = i + 1;
    if (part.empty() || part == ".") continue;
    int next = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && create && mkdirat(fd, part.c_str(), 0777) == 0) {
      made.made(dir + rel.substr(0, i));
      next = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) {
      const int e = errno;
      ::close(fd);
      if (e == ENOENT && !create) return Reach::missing;
      // A plain file in the place of a directory also gives ENOTDIR, so it is reported as a link
      // too.
      if (e == ELOOP || e == ENOTDIR) return Reach::link;
      errno = e;
      systemFailure(dir + rel.substr(0, i));
    }
    ::close(fd);
    // The parent is closed only now, because next had to be opened relative to it.
    fd = next;
  }
  *dirfd = fd;
  *leaf = rel.substr(start);
  return Reach::ok;
}

// Refuses a link only at leaf itself, and leaves dirfd open for the caller.
Reach openExisting(int dirfd, const std::string& leaf, const std::string& name, std::unique_ptr<InputFile>* file) {
  const int fd = openat(dirfd, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) return Reach::missing;
  if (fd < 0 && errno == ELOOP) return Reach::link;
  if (fd < 0) systemFailure(name);
  *file = std::make_unique<InputFile>(fd, name);
  return Reach::ok;
}

}  // namespace vemrik::files
