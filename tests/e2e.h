// SPDX-License-Identifier: GPL-3.0-or-later
// Helpers for end-to-end tests: a scratch directory, file I/O, and running the
// real vemrik binary with standard input empty.
#pragma once

#include <string>
#include <vector>

struct RunResult {
  int status;       // exit status, or -1 if the program did not exit normally
  std::string out;  // standard output and standard error as they came
  std::string err;  // standard error alone, where the run kept them apart
};

// A fresh directory below the system's temporary directory, removed with its
// contents when the object goes away.
class TempDir {
  std::string dir;

 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return dir; }
  std::string operator/(const std::string& name) const { return dir + "/" + name; }
};

// Writes bytes to path, creating missing parent directories.
void writeFile(const std::string& path, const std::string& bytes);
std::string readFile(const std::string& path);
bool fileExists(const std::string& path);

// Runs the vemrik binary built with the tests in directory cwd.
RunResult runVemrik(const std::vector<std::string>& args, const std::string& cwd);
// The same with standard output in out and standard error in err.
RunResult runVemrikApart(const std::vector<std::string>& args, const std::string& cwd);

// Runs a shell command line (sh -c) in directory cwd; "$VEMRIK" in it names
// the binary.
RunResult runShell(const std::string& command, const std::string& cwd);

inline bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// An archive of n files as the plain format has it: without the marker after
// the level digit that says it carries checksums, and without the checksums
// that follow its coded stream.
inline std::string asPlainFormat(const std::string& archive, size_t n) {
  std::string plain = archive.substr(0, archive.size() - (20 + 20 * n));
  const std::string marker = " +crc\r\n";
  if (plain.compare(9, marker.size(), marker) == 0) plain.erase(9, marker.size() - 2);
  return plain;
}

// What stands for an earlier archive of a name that a run must leave as it
// was: it begins as an archive does, which is all compression asks of a file
// it replaces.
inline const std::string kOlderArchive = "vemrik -1 +crc\r\nan older archive";

// Deterministic filler data.
std::string randomBytes(size_t n, unsigned seed);
std::string sampleText(size_t n);
// Calls to a few targets from many places, as compiled code has.
std::string syntheticCode(size_t n);
