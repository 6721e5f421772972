// SPDX-License-Identifier: GPL-3.0-or-later
// Runs a fuzz target over files, as a plain test: every file named, and every
// file in every directory named, is one input. Exits non-zero (the target
// aborts) on the first input that fails.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::vector<unsigned char> readFile(const std::string& path) {
  std::vector<unsigned char> bytes;
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    int c;
    while ((c = std::getc(f)) != EOF) bytes.push_back((unsigned char)c);
    std::fclose(f);
  }
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  int inputs = 0;
  for (int i = 1; i < argc; ++i) {
    std::vector<std::string> paths;
    struct stat st;
    if (stat(argv[i], &st) == 0 && S_ISDIR(st.st_mode)) {
      if (DIR* d = opendir(argv[i])) {
        while (const dirent* e = readdir(d))
          if (e->d_name[0] != '.') paths.push_back(std::string(argv[i]) + "/" + e->d_name);
        closedir(d);
      }
    } else {
      paths.push_back(argv[i]);
    }
    for (const std::string& p : paths) {
      const std::vector<unsigned char> bytes = readFile(p);
      LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
      ++inputs;
    }
  }
  std::printf("%d passed, 0 failed\n", inputs);
  return inputs > 0 ? 0 : 1;
}
