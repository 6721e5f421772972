// SPDX-License-Identifier: GPL-3.0-or-later
// Escaping names for the terminal, warnings on standard error, and the rules
// a stored name must meet to be extracted.
#include "app/names.h"

#include <climits>
#include <cstdarg>
#include <cstdio>

#include "vemrik/vemrik.h"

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

void octal(std::string& out, unsigned char c) {
  char text[8];
  snprintf(text, sizeof text, "\\%03o", c);
  out += text;
}

}  // namespace

std::string printable(const std::string& name) {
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
    if (n == 0 || c1) {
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

const char* refusedName(const std::string& storedName) {
  if (storedName.empty()) return "refusing an empty name";
  if (!safeStoredName(storedName.c_str())) return "refusing a name that leads outside the target directory";
  if (storedName.size() >= PATH_MAX) return "refusing a name longer than the system allows";
  size_t start = 0;
  for (size_t i = 0; i <= storedName.size(); ++i) {
    if (i < storedName.size() && storedName[i] != '/' && storedName[i] != '\\') continue;
    if (i - start > NAME_MAX) return "refusing a name with a component longer than the system allows";
    start = i + 1;
  }
  // The last component is the file: a name ending in a separator or in "."
  // names a directory.
  const size_t last = storedName.find_last_of("/\\");
  const std::string leaf = last == std::string::npos ? storedName : storedName.substr(last + 1);
  if (leaf.empty() || leaf == ".") return "refusing a name that names a directory, not a file";
  return nullptr;
}

void warn(const char* format, ...) {
  fflush(stdout);
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
}

}  // namespace vemrik::cli
