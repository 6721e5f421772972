// What the fuzz targets share: a scratch directory of their own, made once per
// process and removed at exit, and whole files in and out of it.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "vemrik/vemrik.h"

namespace fuzz {

class Scratch {
  std::string dir;

 public:
  Scratch() {
    char pattern[] = "/tmp/vemrik-fuzz-XXXXXX";
    if (!mkdtemp(pattern)) std::abort();
    dir = pattern;
  }
  ~Scratch() {
    const std::string command = "rm -rf '" + dir + "'";
    if (std::system(command.c_str()) != 0) std::fputs("scratch directory left behind\n", stderr);
  }
  std::string operator/(const std::string& name) const { return dir + "/" + name; }
};

inline Scratch& scratch() {
  static Scratch s;
  return s;
}

inline void writeWhole(const std::string& path, const unsigned char* p, size_t n) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  if (n && std::fwrite(p, 1, n, f) != n) std::abort();
  std::fclose(f);
}

inline std::string readWhole(std::FILE* f) {
  std::string s;
  std::rewind(f);
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) s.append(chunk, n);
  return s;
}

// Says nothing.
struct Quiet : vemrik::Events {};

}  // namespace fuzz
