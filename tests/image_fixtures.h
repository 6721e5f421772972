// SPDX-License-Identifier: GPL-3.0-or-later
// Small image files built in the tests: Windows bitmaps, little-endian TIFF,
// their pixels and the byte helpers they need.
#pragma once

#include <random>
#include <string>
#include <vector>

namespace fixtures {

inline std::string le16(int v) { return {char(v & 255), char(v >> 8 & 255)}; }
inline std::string le32(int v) { return le16(v & 0xffff) + le16(int(unsigned(v) >> 16)); }
inline std::string be16(int v) { return {char(v >> 8 & 255), char(v & 255)}; }
inline std::string be32(int v) { return be16(int(unsigned(v) >> 16)) + be16(v & 0xffff); }

// Bytes 0x40..0x7f: never white space, never the start of a header.
inline std::string fill(size_t n, int seed = 0) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += char(0x40 + (int(i) * 7 + seed * 13) % 64);
  return s;
}

// Smooth gradients with a little noise, bytes per pixel interleaved.
inline std::string pixels(int width, int height, int channels, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < channels; ++c) s += char((x * (c + 2) + y * (3 - c) + int(gen() % 9)) & 255);
  return s;
}

// The file header and information header of a Windows bitmap.
inline std::string bmpHeader(int dataOffset, int width, int height, int bitsPerPixel) {
  return "BM" + le32(0) + le32(0) + le32(dataOffset) + le32(40) + le32(width) + le32(height) + le16(1) +
         le16(bitsPerPixel) + le32(0) + le32(0) + le32(2835) + le32(2835) + le32(0) + le32(0);
}

// An 8-bit bitmap's headers and its palette of 256 greys.
inline std::string bmp8Header(int width, int height) {
  std::string s = bmpHeader(1078, width, height, 8);
  for (int i = 0; i < 256; ++i) s += std::string(3, char(i)) + '\0';
  return s;
}

struct TiffEntry {
  int tag, type, count, value;
};

// A little-endian TIFF whose first directory is at dirOffset, padded to 256
// bytes and followed by the pixels.
inline std::string tiff(const std::vector<TiffEntry>& entries, int dirOffset = 8,
                        const std::string& pixels = fill(1000)) {
  std::string s = "II*" + std::string(1, '\0') + le32(dirOffset);
  s += std::string(size_t(dirOffset) - 8, '\0');
  s += le16(int(entries.size()));
  for (const TiffEntry& e : entries) s += le16(e.tag) + le16(e.type) + le32(e.count) + le32(e.value);
  s += le32(0);
  s.resize(256, '\0');
  return s + pixels;
}

// The entries of an uncompressed image in one strip at offset 256.
inline std::vector<TiffEntry> tiffEntries(int width, int height, int samples) {
  return {{256, 3, 1, width}, {257, 3, 1, height},  {258, 3, samples, 8}, {259, 3, 1, 1},
          {262, 3, 1, 2},     {273, 4, 1, 256},     {277, 3, 1, samples}, {278, 3, 1, height},
          {279, 4, 1, width * height * samples}};
}

}  // namespace fixtures
