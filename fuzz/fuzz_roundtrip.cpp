// SPDX-License-Identifier: GPL-3.0-or-later
// Round trip through the library: the first byte picks the level (0-5) and
// how the rest is cut into files, the last byte the block size (one stream
// a quarter of the time, else blocks of 1-4 KiB), the threads (1-4) and the
// order of the files; compressing and extracting in memory must give every
// file back exactly.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "vemrik/vemrik.h"

namespace {

bool byName(const vemrik::Buffer& a, const vemrik::Buffer& b) { return a.name < b.name; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int level = data[0] % 6;
  const int files = data[0] / 6 % 4 + 1;
  const unsigned settings = size > 1 ? data[size - 1] : 0;
  const unsigned char* rest = data + 1;
  const size_t n = size > 1 ? size - 2 : 0;

  // Cut the rest at positions taken from its own first bytes.
  std::vector<std::string> contents;
  size_t at = 0;
  for (int i = 0; i < files; ++i) {
    size_t len = i == files - 1 ? n - at : (n - at) * (i < int(n) ? rest[i] : 0) / 255;
    if (len > n - at) len = n - at;
    contents.emplace_back(reinterpret_cast<const char*>(rest + at), len);
    at += len;
  }

  std::vector<vemrik::Buffer> buffers;
  for (int i = 0; i < files; ++i) buffers.push_back({"f" + std::to_string(i), contents[size_t(i)]});
  vemrik::WriterOptions options;
  options.level = level;
  options.order = settings & 1 ? vemrik::FileOrder::forRatio : vemrik::FileOrder::given;
  options.threads = int(settings >> 1 & 3) + 1;
  const unsigned block = settings >> 3;
  options.blockSize = block < 8 ? 0 : vemrik::minBlockSize + (block - 8) * 128;
  // Extraction checks every file against its checksum; the bytes must be the
  // input's too, in whichever order the writer chose.
  std::vector<vemrik::Buffer> back = vemrik::extractBuffers(vemrik::compressBuffers(buffers, options));
  if (back.size() != buffers.size()) std::abort();
  std::sort(back.begin(), back.end(), byName);
  for (size_t i = 0; i < buffers.size(); ++i)
    if (back[i].name != buffers[i].name || back[i].bytes != buffers[i].bytes) std::abort();
  return 0;
}
