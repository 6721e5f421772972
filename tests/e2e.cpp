// SPDX-License-Identifier: GPL-3.0-or-later
// End-to-end helpers: scratch directories and running the real binary.
#include "e2e.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "vemrik-test-XXXXXX").string();
  // mkdtemp fills in the X's in place, so pattern holds the real directory name only after this
  // call.
  if (!mkdtemp(pattern.data())) std::abort();
  dir = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(dir, ec);
}

void writeFile(const std::string& path, const std::string& bytes) {
  const fs::path p(path);
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), std::streamsize(bytes.size()));
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

bool fileExists(const std::string& path) {
  // lstat does not follow links, so a symbolic link counts as existing even when its target is
  // gone.
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

namespace {

// errFile: where standard error goes, or empty to share standard output's pipe.
RunResult runProgram(const std::string& bin, const std::vector<std::string>& args, const std::string& cwd,
                     const std::string& errFile = "") {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  const pid_t child = fork();
  if (child == 0) {
    dup2(fds[1], 1);
    if (errFile.empty()) {
      dup2(fds[1], 2);
    } else {
      const int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(err, 2);
      close(err);
    }
    close(fds[0]);
    close(fds[1]);
    const int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    if (chdir(cwd.c_str()) != 0) _exit(127);
    setenv("VEMRIK", VEMRIK_BINARY, 1);
    std::vector<char*> argv;
    // argv points into these strings, so the program name is inserted before any pointer is taken;
    // a later insert could move them.
    std::vector<std::string> copy(args);
    copy.insert(copy.begin(), bin);
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(bin.c_str(), argv.data());
    // Reached only if execv fails. _exit skips the exit handlers and stdio buffers inherited from
    // the test process, which would otherwise run or be flushed twice.
    _exit(127);
  }
  // While the parent holds a write end, the read loop below would never see end of file.
  close(fds[1]);
  RunResult r{-1, "", ""};
  char chunk[4096];
  ssize_t n;
  while ((n = read(fds[0], chunk, sizeof chunk)) > 0) r.out.append(chunk, size_t(n));
  close(fds[0]);
  int status = 0;
  // Waiting comes after draining the pipe: a child with more output than the pipe holds would
  // block in write and never exit.
  waitpid(child, &status, 0);
  if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
  return r;
}

}  // namespace

RunResult runVemrik(const std::vector<std::string>& args, const std::string& cwd) {
  return runProgram(VEMRIK_BINARY, args, cwd);
}

RunResult runVemrikApart(const std::vector<std::string>& args, const std::string& cwd) {
  TempDir t;
  RunResult r = runProgram(VEMRIK_BINARY, args, cwd, t / "err");
  r.err = readFile(t / "err");
  return r;
}

RunResult runShell(const std::string& command, const std::string& cwd) {
  return runProgram("/bin/sh", {"-c", command}, cwd);
}

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = char(gen() & 255);
  return s;
}

std::string sampleText(size_t n) {
  static const char* words[] = {"the",   "quick", "brown",  "fox",   "jumps", "over",    "lazy",
                                "dog",   "and",   "archive", "every", "file",  "compress", "model",
                                "bit",   "byte",  "context", "of",    "to",    "in"};
  std::mt19937 gen(7);
  std::string s;
  while (s.size() < n) {
    s += words[gen() % 20];
    s += (gen() % 11 == 0) ? ".\n" : " ";
  }
  s.resize(n);
  return s;
}

std::string syntheticCode(size_t n) {
  std::mt19937 gen(5);
  std::string s;
  while (s.size() < n) {
    const unsigned target = 0x1000 + (gen() % 12) * 0x40;
    // A call's operand counts from the byte after its 5 bytes. For target 0x1000, a call at offset
    // 0 gets 0xFFB and one at offset 5 gets 0xFF6. Targets behind the call wrap to the two's
    // complement of a negative distance.
    const unsigned rel = target - (unsigned(s.size()) + 5);
    s += char(0xe8);
    for (int k = 0; k < 4; ++k) s += char(rel >> (8 * k) & 255);
    // Up to 8 filler bytes from 0x40 to 0x4F, which never look like another E8 opcode.
    for (unsigned k = gen() % 9; k > 0; --k) s += char(0x40 + gen() % 16);
  }
  // The loop can overshoot n, so the last call may be cut short.
  s.resize(n);
  return s;
}
