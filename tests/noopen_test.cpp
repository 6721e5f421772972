// SPDX-License-Identifier: GPL-3.0-or-later
// The library's calls on memory open no file: a child process in which the
// kernel refuses every attempt to open one, and counts it, compresses and
// extracts buffers, single stream and block archive, on one thread and on
// several. The C library's own look at the kernel's overcommit setting, when
// a thread's first allocation makes an arena, is the one open let pass.
#include <gtest/gtest.h>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "vemrik/vemrik.h"

namespace {

#if defined(__x86_64__)

// Opens attempted in the child, but the one let pass.
volatile sig_atomic_t opens = 0;

// Each trapped call fails with EPERM; its path says whether it counts.
void trapped(int, siginfo_t* info, void* context) {
  greg_t* r = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
  const long nr = info->si_syscall;
  const char* path = reinterpret_cast<const char*>(nr == SYS_openat ? r[REG_RSI] : r[REG_RDI]);
  if (nr == SYS_memfd_create || !path || std::strcmp(path, "/proc/sys/vm/overcommit_memory") != 0) opens = opens + 1;
  r[REG_RAX] = -EPERM;
}

// Every system call that opens or creates a file traps.
bool forbidOpening() {
  struct sigaction action {};
  action.sa_sigaction = trapped;
  action.sa_flags = SA_SIGINFO;
  if (sigaction(SIGSYS, &action, nullptr) != 0) return false;
  const sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_open, 5, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 4, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_creat, 3, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_memfd_create, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 437 /* openat2 */, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
  };
  const sock_fprog filter{static_cast<unsigned short>(sizeof program / sizeof program[0]),
                          const_cast<sock_filter*>(program)};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

// Executable code (calls whose targets repeat), text and a block larger than
// the archives' blocks, so that every segment type and the block loop run.
std::vector<vemrik::Buffer> inputs() {
  std::string code;
  for (int i = 0; i < 3000; ++i) {
    const int target = 0x1000 + (i % 7) * 0x40 - 5 * i;
    code += "\x55\x48\x89\xE5\xE8";
    for (int k = 0; k < 4; ++k) code += char(target >> (8 * k));
  }
  std::string text;
  for (int i = 0; i < 4000; ++i) text += "line " + std::to_string(i * 7 % 1000) + " of the text\n";
  return {{"code.bin", code}, {"text.txt", text}, {"empty", ""}};
}

TEST(Library, BufferCallsOpenNoFile) {
  struct Case {
    int level, threads;
    int64_t blockSize;
  };
  for (const Case c : {Case{1, 1, 0}, Case{2, 2, 0}, Case{1, 1, 16384}, Case{1, 3, 16384}}) {
    SCOPED_TRACE(testing::Message() << "level " << c.level << ", threads " << c.threads << ", blocks " << c.blockSize);
    const std::vector<vemrik::Buffer> files = inputs();
    vemrik::WriterOptions options;
    options.level = c.level;
    options.threads = c.threads;
    options.blockSize = c.blockSize;
    fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (!forbidOpening()) _exit(2);
      bool same = false;
      try {
        const std::vector<vemrik::Buffer> back = vemrik::extractBuffers(vemrik::compressBuffers(files, options));
        same = back.size() == files.size();
        for (size_t i = 0; same && i < back.size(); ++i) same = back[i].bytes == files[i].bytes;
      } catch (...) {
        _exit(3);
      }
      _exit(opens ? 5 : same ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no filter, 3: an error, 4: other bytes back, 5: it opened a file";
  }
}

#else

TEST(Library, BufferCallsOpenNoFile) { GTEST_SKIP() << "the trap reads x86-64 registers"; }

#endif

}  // namespace
