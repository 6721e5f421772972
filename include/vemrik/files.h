// SPDX-License-Identifier: GPL-3.0-or-later
// The file-system side of a run, for front ends that archive files: an
// archive written under a temporary name and moved into place when complete,
// an archive appended to in place under a lock,
// files read with their attributes, and files extracted below a directory
// without following links and without replacing anything.
//
// Errors are reported one way: every failure throws an Error (io) that
// carries the system's error code and names the path. What is an answer
// rather than a failure, such as a file or directory that is not there or a
// link in the way, is a function's value.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "vemrik/vemrik.h"

namespace vemrik::files {

// A path, counted in a run's memory account as the run's other lists of
// names are.
class VEMRIK_API Path {
  struct Impl;
  std::unique_ptr<Impl> impl_;

 public:
  explicit Path(MemoryAccount& mem, const char* s = "");
  ~Path();
  Path(const Path&) = delete;
  Path& operator=(const Path&) = delete;
  Path& operator+=(const char* s);
  const char* c_str() const;
  char* data();
};

// A file opened for reading, as a Source.
class VEMRIK_API InputFile : public Source {
  std::FILE* f_;
  std::string name_;

 public:
  // Opens path; throws Error (io) when it cannot.
  explicit InputFile(const std::string& path);
  // Takes over an open descriptor, for errors called name.
  InputFile(int fd, std::string name);
  ~InputFile() override;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  size_t readAt(int64_t offset, void* p, size_t n) override;
  int64_t size() override;
  // Permission bits and modification time.
  Attributes attributes() const;
};

// A new archive: written under a temporary name beside path, which commit()
// moves into place, replacing any file of that name. Until then nothing of
// that name is touched; an archive not committed removes its temporary file.
class VEMRIK_API ArchiveFile : public Sink {
  std::string path_;
  std::string partial_;
  std::FILE* f_ = nullptr;

 public:
  explicit ArchiveFile(const std::string& path);
  ~ArchiveFile() override;
  ArchiveFile(const ArchiveFile&) = delete;
  ArchiveFile& operator=(const ArchiveFile&) = delete;
  void write(const void* p, size_t n) override;
  // Flushes the file to the device and moves it to its name. Throws Error.
  void commit();
  // The temporary file while there is one (for a signal handler that must
  // remove it), else empty.
  const std::string& partialPath() const { return partial_; }
};

// What opening an archive to append to found.
enum class Appending { ok, missing, locked };

// An existing archive that grows in place, as an update appends a version:
// open read-write and locked against every other run that appends, for as
// long as it lives. Bytes are written only from the point begun at on, and
// until they are kept, its end (after a failure, say) cuts the file back to
// that point, durably, as it was.
class VEMRIK_API ArchiveAppend : public Sink {
  std::string path_;
  int fd_ = -1;
  int64_t begun_ = -1;  // where appending began, while the bytes may be cut
  int64_t at_ = 0;      // where the next byte goes

  [[noreturn]] void fail();

 public:
  ArchiveAppend() = default;
  ~ArchiveAppend() override;
  ArchiveAppend(const ArchiveAppend&) = delete;
  ArchiveAppend& operator=(const ArchiveAppend&) = delete;
  // Opens path, a regular file, and takes its lock: missing when nothing
  // has that name, locked when another run holds the lock. Throws Error on
  // any other failure, and where path is no regular file.
  Appending open(const std::string& path);
  // The open descriptor, to read the archive by (a duplicate of it) and for
  // a signal handler that must cut the file back.
  int descriptor() const { return fd_; }
  // The bytes written from now on go from offset at on.
  void begin(int64_t at);
  void write(const void* p, size_t n) override;
  // Makes the bytes written so far durable.
  void sync();
  // The bytes written stay: nothing cuts them back any more.
  void keep() { begun_ = -1; }
};

// A file being extracted: written under a temporary name in its directory and
// moved to its name only when complete, replacing nothing unless asked to.
class VEMRIK_API OutputFile : public Sink {
  int dir_ = -1;
  std::string tmp_;
  std::string name_;
  std::string label_;  // what errors call the file
  std::FILE* f_ = nullptr;

  [[noreturn]] void fail();

 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile() override { discard(); }

  // Creates the temporary file for leaf in directory dirfd (taken over,
  // also when it fails); errors call the file name.
  void create(int dirfd, const std::string& leaf, const std::string& name);
  // A write that fails is reported by commit.
  void write(const void* p, size_t n) override;
  // Sets the permission bits (set-uid and set-gid dropped) and times, as
  // far as the file system keeps them: one that keeps none is no failure.
  void setAttributes(const Attributes& attributes);
  // Closes and moves the file to its name; throws Error if any write failed
  // or the name has been taken meanwhile, and removes the temporary file.
  // With replace, a file of that name is replaced at once, so that no moment
  // lacks either copy.
  void commit(bool replace = false);
  // Removes the temporary file, if any.
  void discard();
  // Where the temporary file is, while there is one: its directory and name.
  int directory() const { return dir_; }
  const std::string& temporaryName() const { return tmp_; }
};

// Which of a stored mode's bits extraction restores: as root all of them
// (set-uid and set-gid aside), otherwise those the umask lets through, as a
// file created by this user would get.
VEMRIK_API unsigned restoredModeBits();

// What is found on the way to a stored name below the extraction directory:
// all of it, or something missing, or a symbolic link, which is never
// followed.
enum class Reach { ok, missing, link };

// Something told of each directory made on the way.
class VEMRIK_API DirectoryMade {
 public:
  virtual ~DirectoryMade() = default;
  virtual void made(const std::string& path) = 0;
};

// Opens the directories of the stored name rel one by one below the
// directory dir, never through a symbolic link; with create, makes the
// missing ones (so that nothing is missing), telling each to made (as dir +
// the part of rel). On ok, *dirfd is the file's directory, the caller's to
// close, and *leaf its last component. Throws Error on any other failure.
VEMRIK_API Reach reachParent(const std::string& dir, const std::string& rel, bool create, int* dirfd, std::string* leaf,
                             DirectoryMade& made);

// Opens the existing file leaf in dirfd for reading, called name, without
// following a link: on ok, *file is it. Throws Error on any other failure;
// dirfd stays the caller's in every case.
VEMRIK_API Reach openExisting(int dirfd, const std::string& leaf, const std::string& name,
                              std::unique_ptr<InputFile>* file);

}  // namespace vemrik::files
