// SPDX-License-Identifier: GPL-3.0-or-later
// The console: every name reaches the terminal escaped, errors and warnings
// go to standard error, a file's line carries its progress, and sizes, modes
// and times are shown one way.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "vemrik/vemrik.h"

namespace vemrik::cli {

// The name with what a terminal would act on made visible, as `ls -b` does:
// control bytes and DEL as \n, \t, ... or \ooo, a backslash as \\, and
// bytes that are no valid UTF-8, C1 controls and the bidirectional controls
// (which reorder what follows them on the line) as \ooo. Printable text,
// UTF-8 included, stays as it is. A name longer than any path the system
// takes is shown by its first and last bytes and its length.
std::string printable(const std::string& name);

// An error or warning, printf-style, on standard error, after what standard
// output holds, so that a log of both keeps their order.
void warn(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The system error text for name, on standard error.
void systemError(const char* name, int code);

// Milliseconds of a steady clock, for the times a run reports.
int64_t clockMs();

// Permission bits as ls shows them.
std::string modeText(uint32_t mode);
// A modification time in local time, to the minute.
std::string timeText(int64_t seconds);
// A moment in local time, to the second: a version's date.
std::string dateText(int64_t seconds);
// A size in the largest binary unit that divides it, as -B takes it.
std::string sizeText(int64_t n);

// Progress counts are rewritten in place, on a terminal only (elsewhere the
// backspaces would fill logs); notes are printed as they come. A file's line
// is open from its name to its result, so that an error met in between
// starts on a line of its own.
class Console : public Events {
  bool live = false;
  bool open = false;
  long size_ = 0;
  std::chrono::steady_clock::time_point start_;
  // A block archive's progress is the whole run's: its bytes and start.
  int64_t runSize_ = 0;
  std::chrono::steady_clock::time_point runStart_;
  int drawn = 0;  // width of the progress text the cursor stands before

  void clear();

 public:
  Console();
  // Standard output was moved (by -c or -q).
  void recheckTerminal();
  // From now on progress counts the bytes of the whole run.
  void wholeRun(int64_t size);
  void begin(const char* what, const char* name, long size);
  // Ends the line with result; on a terminal result is padded to a width
  // that covers the counter it replaces, elsewhere it ends the line.
  void end(const char* result);
  // The line was ended by a note ("differ at ...").
  void ended() { open = false; }
  // Ends an open line before a message.
  void interrupt();
  void progress(int64_t n) override;
  void note(const char* text) override;
};

// Says how a block archive is cut and how many of its blocks code at once,
// and why fewer than wanted, if so.
void describeBlocks(int blocks, int64_t blockSize, int threads, int wanted, int64_t memory);

}  // namespace vemrik::cli
