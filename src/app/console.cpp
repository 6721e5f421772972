// SPDX-License-Identifier: GPL-3.0-or-later
// The console: escaped names, warnings, the per-file line with its redrawn
// counter, and the shapes of sizes, modes and times.
#include "app/console.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "app/platform.h"

namespace vemrik::cli {
namespace {

constexpr char kEscapeLetters[] = "abtnvfr";  // for the bytes 7 to 13

// Length of the valid UTF-8 sequence at s[i] (2 to 4), or 0: overlong forms,
// surrogates and code points past U+10FFFF are not valid.
size_t utf8Length(const std::string& s, size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const unsigned char d = static_cast<unsigned char>(s[i + k]);
    if (d < (k == 1 ? lo : 0x80) || d > (k == 1 ? hi : 0xBF)) return 0;
  }
  return n;
}

// The code point of the UTF-8 sequence of n bytes at s[i].
uint32_t codePoint(const std::string& s, size_t i, size_t n) {
  uint32_t cp = static_cast<unsigned char>(s[i]) & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

// The marks, embeddings, overrides and isolates that make a terminal show
// the rest of a line in another order (a name "abc\u202Etxt.exe" would
// read "abcexe.txt").
bool bidiControl(const std::string& s, size_t i, size_t n) {
  if (n < 2) return false;
  const uint32_t cp = codePoint(s, i, n);
  return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

void octal(std::string& out, unsigned char c) {
  char text[8];
  snprintf(text, sizeof text, "\\%03o", c);
  out += text;
}

// Longer names are shown by their ends and their length: none of them can
// be a file here, and a message need not repeat them in full.
constexpr size_t kLongestShown = 4096;
constexpr size_t kHeadShown = 64, kTailShown = 32;

}  // namespace

std::string printable(const std::string& name) {
  if (name.size() > kLongestShown) {
    // Cut between UTF-8 sequences, never inside one.
    const auto continuation = [&](size_t at) { return (static_cast<unsigned char>(name[at]) & 0xC0) == 0x80; };
    size_t head = kHeadShown, tail = name.size() - kTailShown;
    while (head > 0 && continuation(head)) --head;
    while (tail < name.size() && continuation(tail)) ++tail;
    return printable(name.substr(0, head)) + "..." + printable(name.substr(tail)) + " (" +
           std::to_string(name.size()) + " bytes)";
  }
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c >= 0x20 && c < 0x7F) {
      if (c == '\\') out += '\\';
      out += char(c);
      ++i;
      continue;
    }
    if (c < 0x80) {
      if (c >= 7 && c <= 13) {
        out += '\\';
        out += kEscapeLetters[c - 7];
      } else {
        octal(out, c);
      }
      ++i;
      continue;
    }
    const size_t n = utf8Length(name, i);
    // U+0080..U+009F are control characters too, which some terminals obey.
    const bool c1 = n == 2 && c == 0xC2 && static_cast<unsigned char>(name[i + 1]) < 0xA0;
    if (n == 0 || c1 || bidiControl(name, i, n)) {
      const size_t bytes = n == 0 ? 1 : n;
      for (size_t k = 0; k < bytes; ++k) octal(out, static_cast<unsigned char>(name[i + k]));
      i += bytes;
      continue;
    }
    out.append(name, i, n);
    i += n;
  }
  return out;
}

void warn(const char* format, ...) {
  fflush(stdout);
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
}

void systemError(const char* name, int code) { warn("%s: %s\n", printable(name).c_str(), strerror(code)); }

int64_t clockMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::string modeText(uint32_t mode) {
  std::string text = "-rwxrwxrwx";
  for (int i = 0; i < 9; ++i)
    if (!(mode & (0400u >> i))) text[size_t(i + 1)] = '-';
  if (mode & 04000) text[3] = text[3] == 'x' ? 's' : 'S';
  if (mode & 02000) text[6] = text[6] == 'x' ? 's' : 'S';
  if (mode & 01000) text[9] = text[9] == 'x' ? 't' : 'T';
  return text;
}

namespace {

// seconds in local time as format writes it, else dashes as wide.
std::string localText(int64_t seconds, const char* format, const char* dashes) {
  const time_t t = time_t(seconds);
  struct tm local;
  char text[32];
  if (!localtime_r(&t, &local) || !strftime(text, sizeof text, format, &local)) return dashes;
  return text;
}

}  // namespace

std::string timeText(int64_t seconds) { return localText(seconds, "%Y-%m-%d %H:%M", "----------------"); }
std::string dateText(int64_t seconds) { return localText(seconds, "%Y-%m-%d %H:%M:%S", "-------------------"); }

std::string sizeText(int64_t n) {
  const char* units[] = {"bytes", "KiB", "MiB", "GiB"};
  int u = 0;
  while (u < 3 && n >= 1024 && n % 1024 == 0) {
    n /= 1024;
    ++u;
  }
  return std::to_string(n) + " " + units[u];
}

namespace {

constexpr const char* kBackspaces = "\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b";
// The width a result is padded to, to cover the counter's first figures.
constexpr int kResultWidth = 12;

}  // namespace

Console::Console() : live(isTerminal(stdout)) {}

void Console::recheckTerminal() { live = isTerminal(stdout); }

void Console::wholeRun(int64_t size) {
  runSize_ = size;
  runStart_ = std::chrono::steady_clock::now();
}

// Blanks the progress text, so that what comes next starts clean.
void Console::clear() {
  if (drawn) printf("%*s%.*s", drawn, "", drawn, kBackspaces);
  drawn = 0;
}

void Console::begin(const char* what, const char* name, long size) {
  printf("%s%s %ld -> ", what, printable(name).c_str(), size);
  open = true;
  size_ = size;
  start_ = std::chrono::steady_clock::now();
}

void Console::end(const char* result) {
  clear();
  // Off a terminal no counter is drawn, and no line ends in spaces.
  printf("%-*s\n", live ? kResultWidth : 0, result);
  open = false;
}

void Console::interrupt() {
  clear();
  if (open) putchar('\n');
  open = false;
}

// The share done, the rate and the time left, redrawn in place.
void Console::progress(int64_t n) {
  const int64_t size = runSize_ ? runSize_ : size_;
  if (!live || size <= 0) return;
  char text[40];
  int len = snprintf(text, sizeof text, "%3d%%", int(n * 100 / size));
  const auto start = runSize_ ? runStart_ : start_;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (seconds > 0.05 && n > 0) {
    const double rate = double(n) / seconds;
    const long left = long(double(size - n) / rate + 0.5);
    len += snprintf(text + len, sizeof text - size_t(len), " %6.0f KB/s %3ld:%02ld left", rate / 1024, left / 60,
                    left % 60);
  }
  len = std::min(len, int(sizeof text) - 1);
  // Padded to what was drawn before, so that no old digit stays.
  const int width = std::max(len, drawn);
  printf("%-*s%.*s", width, text, width, kBackspaces);
  drawn = width;
  fflush(stdout);
}

// On a terminal the counter follows a note and sets it off; elsewhere a
// space does, so that "BMP(8-bit) 1024x640" stays apart from the size.
void Console::note(const char* text) {
  clear();
  fputs(text, stdout);
  const size_t n = strlen(text);
  if (!live && n && text[n - 1] != ' ' && text[n - 1] != '\n') putchar(' ');
}

void describeBlocks(int blocks, int64_t blockSize, int threads, int wanted, int64_t memory) {
  printf("%d block(s) of %s, %d at once", blocks, sizeText(blockSize).c_str(), threads);
  if (threads < std::min(wanted, blocks))
    printf(" (fewer than %d threads, for the memory: %.1f GiB in all)", wanted, double(memory) / (1 << 30));
  putchar('\n');
}

}  // namespace vemrik::cli
