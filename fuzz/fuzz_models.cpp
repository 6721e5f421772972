// SPDX-License-Identifier: GPL-3.0-or-later
// The JPEG and image models under arbitrary data: the first byte picks a
// header (a baseline JPEG's start, a 24-bit or 8-bit bitmap, a TIFF, a grey
// map) and its size from the next bytes; the rest of the input follows it as
// the image's bytes. Compressed and extracted at level 1 in memory, the file
// must come back exactly.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "vemrik/vemrik.h"

namespace {

std::string le16(int v) { return {char(v & 255), char(v >> 8 & 255)}; }
std::string le32(int v) { return le16(v & 0xffff) + le16(int(unsigned(v) >> 16)); }

std::string bmp(int offset, int width, int height, int bits) {
  return "BM" + le32(0) + le32(0) + le32(offset) + le32(40) + le32(width) + le32(height) + le16(1) + le16(bits) +
         le32(0) + le32(0) + le32(2835) + le32(2835) + le32(0) + le32(0);
}

std::string tiff(int width, int height, int samples) {
  const int entries[][4] = {{256, 3, 1, width}, {257, 3, 1, height}, {258, 3, samples, 8}, {259, 3, 1, 1},
                            {262, 3, 1, 2},     {273, 4, 1, 256},    {277, 3, 1, samples}, {278, 3, 1, height},
                            {279, 4, 1, width * height * samples}};
  std::string s = "II*" + std::string(1, '\0') + le32(8) + le16(9);
  for (const auto& e : entries) s += le16(e[0]) + le16(e[1]) + le32(e[2]) + le32(e[3]);
  s += le32(0);
  s.resize(256, '\0');
  return s;
}

std::string header(const uint8_t* p, size_t n) {
  const int kind = n > 0 ? p[0] % 5 : 0;
  const int w = n > 1 ? 1 + p[1] % 64 : 8, h = n > 2 ? 1 + p[2] % 64 : 8;
  switch (kind) {
    case 0:
      return std::string("\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 20);
    case 1:
      return bmp(54, w, h, 24);
    case 2: {
      std::string s = bmp(1078, w, h, 8);
      for (int i = 0; i < 256; ++i) s += std::string(3, char(i)) + '\0';
      return s;
    }
    case 3:
      return tiff(w, h, n > 3 && p[3] & 1 ? 1 : 3);
    default:
      return "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const size_t skip = size < 4 ? size : 4;
  std::string file = header(data, size);
  file.append(reinterpret_cast<const char*>(data + skip), size - skip);

  vemrik::WriterOptions level1;
  level1.level = 1;
  const std::string archive = vemrik::compressBuffers({{"image", file}}, level1);
  const std::vector<vemrik::Buffer> back = vemrik::extractBuffers(archive);
  if (back.size() != 1 || back[0].bytes != file) std::abort();
  return 0;
}
