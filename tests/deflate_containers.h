// SPDX-License-Identifier: GPL-3.0-or-later
// Containers of deflate streams made here with zlib, for the tests of the
// finder, of packing and of block archives: gzip members, zlib streams, zip
// local entries, PNG files and PDF streams.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "deflate_fixtures.h"

namespace deflate_fixtures {

using Vec = std::vector<uint8_t>;

inline void add(Vec& v, const Vec& w) { v.insert(v.end(), w.begin(), w.end()); }
inline void add(Vec& v, const std::string& s) { v.insert(v.end(), s.begin(), s.end()); }
inline void le16(Vec& v, uint32_t x) { v.push_back(uint8_t(x)), v.push_back(uint8_t(x >> 8)); }
inline void le32(Vec& v, uint32_t x) { le16(v, x & 0xffff), le16(v, x >> 16); }
inline void be32(Vec& v, uint32_t x) {
  for (int s = 24; s >= 0; s -= 8) v.push_back(uint8_t(x >> s));
}
inline uint32_t crcOf(const Vec& v, size_t from = 0) { return uint32_t(crc32(0, v.data() + from, uInt(v.size() - from))); }

inline Vec raw(const Vec& data, int level) { return zlibDeflate(data, {level, Z_DEFAULT_STRATEGY, 8, 15}); }

inline Vec zlibOf(const Vec& data, int level) {
  Vec z{0x78, uint8_t(level >= 7 ? 0xda : level >= 2 ? 0x9c : 0x01)};
  add(z, raw(data, level));
  be32(z, uint32_t(adler32(adler32(0, nullptr, 0), data.data(), uInt(data.size()))));
  return z;
}

// A gzip member with the optional fields flags asks for (4 extra, 8 name,
// 16 comment, 2 header CRC).
inline Vec gzipOf(const Vec& data, int level, uint8_t flags) {
  Vec g{0x1f, 0x8b, 8, flags, 0x12, 0x34, 0x56, 0x78, 2, 3};
  if (flags & 4) le16(g, 6), add(g, std::string("ab\2\0xy"));
  if (flags & 8) add(g, std::string("name.txt")), g.push_back(0);
  if (flags & 16) add(g, std::string("a comment")), g.push_back(0);
  if (flags & 2) le16(g, crcOf(g) & 0xffff);
  add(g, raw(data, level));
  le32(g, crcOf(data));
  le32(g, uint32_t(data.size()));
  return g;
}

// A zip local entry: stored (method 0) or deflated, with the sizes in the
// header or in a data descriptor after the data; zip64 puts them in the
// extra field (and the descriptor's, of 8 bytes, after no signature).
inline Vec zipEntry(const std::string& name, const Vec& data, bool deflated, bool descriptor, bool zip64 = false) {
  Vec body = deflated ? raw(data, 6) : data;
  Vec e;
  le32(e, 0x04034b50);
  le16(e, 20), le16(e, descriptor ? 8 : 0), le16(e, deflated ? 8 : 0), le16(e, 0x6000), le16(e, 0x5a21);
  le32(e, descriptor ? 0 : crcOf(data));
  le32(e, zip64 ? 0xffffffff : descriptor ? 0 : uint32_t(body.size()));
  le32(e, zip64 ? 0xffffffff : descriptor ? 0 : uint32_t(data.size()));
  le16(e, uint32_t(name.size())), le16(e, zip64 ? 20 : 0);
  add(e, name);
  if (zip64) le16(e, 1), le16(e, 16), le32(e, uint32_t(data.size())), le32(e, 0), le32(e, uint32_t(body.size())), le32(e, 0);
  add(e, body);
  if (descriptor && zip64)
    le32(e, crcOf(data)), le32(e, uint32_t(body.size())), le32(e, 0), le32(e, uint32_t(data.size())), le32(e, 0);
  else if (descriptor)
    le32(e, 0x08074b50), le32(e, crcOf(data)), le32(e, uint32_t(body.size())), le32(e, uint32_t(data.size()));
  return e;
}

inline void chunk(Vec& png, const char* type, const Vec& data) {
  be32(png, uint32_t(data.size()));
  size_t from = png.size();
  add(png, std::string(type, 4));
  add(png, data);
  be32(png, crcOf(png, from));
}

// A PNG of gray rows, its zlib stream split over IDAT chunks of at most split bytes.
inline Vec pngOf(size_t split) {
  Vec png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  Vec ihdr;
  be32(ihdr, 64), be32(ihdr, 64), add(ihdr, Vec{8, 0, 0, 0, 0});
  chunk(png, "IHDR", ihdr);
  Vec rows;
  for (int y = 0; y < 64; y++) {
    rows.push_back(0);
    for (int x = 0; x < 64; x++) rows.push_back(uint8_t(x * y / 7 + (x ^ y)));
  }
  Vec z = zlibOf(rows, 9);
  for (size_t at = 0; at < z.size(); at += split)
    chunk(png, "IDAT", Vec(z.begin() + long(at), z.begin() + long(std::min(z.size(), at + split))));
  chunk(png, "IEND", {});
  return png;
}

inline Vec pdfOf(const Vec& data, const std::string& filter) {
  Vec z = zlibOf(data, 6);
  Vec pdf;
  add(pdf, "%PDF-1.4\n1 0 obj\n<< /Length 5 0 R >>\nendobj\n2 0 obj\n<< /Length " + std::to_string(z.size()) + filter +
               " >>\nstream\r\n");
  add(pdf, z);
  add(pdf, std::string("\r\nendstream\nendobj\n"));
  return pdf;
}

inline Vec cat(std::initializer_list<Vec> parts) {
  Vec v;
  for (const Vec& p : parts) add(v, p);
  return v;
}

}  // namespace deflate_fixtures
