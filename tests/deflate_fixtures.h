// SPDX-License-Identifier: GPL-3.0-or-later
// Inputs and zlib-made streams shared by the deflate tests.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace deflate_fixtures {

struct Input {
  const char* name;
  std::vector<uint8_t> bytes;
};

inline uint32_t nextRandom(uint32_t& state) {
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  return state;
}

constexpr const char* words[] = {"the ", "of ", "deflate ", "stream ", "and ", "a ", "block ",
                                          "match ", "literal ", "window, ", "tree. ", "length ", "in ",
                                          "distance ", "Huffman ", "code\n", "zlib ", "gzip "};

// English-like text from a small vocabulary, so that matches of every length
// and distance occur.
inline std::vector<uint8_t> text(size_t n, uint32_t seed) {
  std::vector<uint8_t> v;
  while (v.size() < n) {
    const char* w = words[nextRandom(seed) % (sizeof words / sizeof *words)];
    for (; *w && v.size() < n; w++) v.push_back(uint8_t(*w));
  }
  return v;
}

// Structured binary: little-endian records with slowly changing fields.
inline std::vector<uint8_t> binary(size_t n, uint32_t seed) {
  std::vector<uint8_t> v;
  for (uint32_t i = 0; v.size() < n; i++) {
    uint32_t r = nextRandom(seed);
    uint32_t fields[4] = {i, i * 3 + (r & 7), 0x1000 + (r >> 28), r % 5 == 0 ? r : 0};
    for (uint32_t f : fields)
      for (int b = 0; b < 4 && v.size() < n; b++) v.push_back(uint8_t(f >> (8 * b)));
  }
  return v;
}

inline std::vector<uint8_t> runs(size_t n, uint32_t seed) {
  std::vector<uint8_t> v;
  while (v.size() < n) {
    uint32_t r = nextRandom(seed);
    size_t len = 1 + (r >> 8) % (r & 1 ? 600 : 5);
    for (size_t i = 0; i < len && v.size() < n; i++) v.push_back(uint8_t(r >> 24 & 3));
  }
  return v;
}

inline std::vector<uint8_t> random(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = uint8_t(nextRandom(seed) >> 24);
  return v;
}

// Random stretches between repeated text: stored, fixed and dynamic blocks
// side by side.
inline std::vector<uint8_t> mixed(size_t n, uint32_t seed) {
  std::vector<uint8_t> v;
  for (int part = 0; v.size() < n; part++) {
    auto p = part % 3 == 1 ? random(9000, seed + part) : part % 3 == 2 ? runs(3000, seed) : text(20000, seed);
    v.insert(v.end(), p.begin(), p.end());
  }
  v.resize(n);
  return v;
}

inline std::vector<Input> inputs() {
  return {
      {"empty", {}},
      {"one", {'x'}},
      {"tiny", {'a', 'b', 'a', 'b', 'a', 'b', 'a'}},
      {"text", text(30000, 1)},
      {"text-large", text(300000, 2)},
      {"binary", binary(100000, 3)},
      {"runs", runs(150000, 4)},
      {"random", random(70000, 5)},
      {"mixed", mixed(200000, 6)},
  };
}

struct Settings {
  int level, strategy, memLevel, windowBits;
};

// A raw deflate stream of the input as zlib writes it in one call.
inline std::vector<uint8_t> zlibDeflate(const std::vector<uint8_t>& in, const Settings& s,
                                        int flushEvery = 0) {
  z_stream z{};
  if (deflateInit2(&z, s.level, Z_DEFLATED, -s.windowBits, s.memLevel, s.strategy) != Z_OK) return {};
  std::vector<uint8_t> out(deflateBound(&z, uLong(in.size())) + 64 + in.size() / 100);
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  size_t at = 0;
  for (;;) {
    size_t n = flushEvery ? std::min<size_t>(size_t(flushEvery), in.size() - at) : in.size() - at;
    z.next_in = const_cast<Bytef*>(in.data() + at);
    z.avail_in = uInt(n);
    at += n;
    bool last = at == in.size();
    int r = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
    if (last) {
      if (r != Z_STREAM_END) out.clear();
      break;
    }
  }
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// What zlib's inflate makes of a raw stream: the bytes and how much of the
// input it took, or false.
inline bool zlibInflate(const uint8_t* in, size_t n, std::vector<uint8_t>& out, size_t& used,
                        size_t limit = size_t(1) << 22) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return false;
  out.assign(limit, 0);
  z.next_in = const_cast<Bytef*>(in);
  z.avail_in = uInt(n);
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  int r = inflate(&z, Z_FINISH);
  used = z.total_in;
  out.resize(z.total_out);
  inflateEnd(&z);
  return r == Z_STREAM_END;
}

}  // namespace deflate_fixtures
