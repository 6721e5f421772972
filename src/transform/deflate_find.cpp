// SPDX-License-Identifier: GPL-3.0-or-later
// The search for deflate streams in a file's bytes. Each byte is looked at
// once: a header check costing a few operations rejects almost every
// position before anything is inflated, and every candidate past it is
// counted against the caller's limits, so hostile bytes (false headers at
// every position, sizes claimed past the file, bombs) cost no more than the
// budget allows.
#include "transform/deflate_find.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

namespace vemrik::deflate {

namespace {

uint32_t le16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
uint32_t le32(const uint8_t* p) { return le16(p) | le16(p + 2) << 16; }
uint64_t le64(const uint8_t* p) { return uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32; }
uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// CMF and FLG of a zlib stream that deflates with no preset dictionary.
bool zlibHeader(uint8_t cmf, uint8_t flg) {
  return (cmf & 0x0f) == 8 && cmf >> 4 <= 7 && (uint32_t(cmf) << 8 | flg) % 31 == 0 && !(flg & 0x20);
}

uint32_t crcOf(const uint8_t* p, size_t n) {
  uLong c = crc32(0, nullptr, 0);
  for (size_t step; n; p += step, n -= step) {
    step = std::min<size_t>(n, size_t(1) << 30);
    c = crc32(c, p, uInt(step));
  }
  return uint32_t(c);
}

// A gzip name or comment longer than this is taken for garbage.
constexpr size_t maxGzipField = size_t(64) << 10;
// How far before a PDF stream its dictionary is looked for.
constexpr size_t pdfDictionaryReach = 2048;
constexpr uint8_t pngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
constexpr uint32_t pngChunkMax = 0x7fffffff;
constexpr size_t inflateStep = size_t(64) << 10;

// What zlib inflates a raw deflate stream to: its length in the input, the
// inflated size and the check the container keeps.
struct Inflated {
  size_t consumed = 0;
  size_t size = 0;
  uint32_t check = 0;
};

enum class Check { crc, adler };

class Finder {
 public:
  Finder(Bytes file, const FindLimits& limits) : file_(file), limits_(limits), scratch_(inflateStep) {
    ready_ = inflateInit2(&z_, -15) == Z_OK;
  }
  ~Finder() {
    if (ready_) inflateEnd(&z_);
  }
  Finder(const Finder&) = delete;
  Finder& operator=(const Finder&) = delete;

  std::vector<FoundStream> run() {
    std::vector<FoundStream> found;
    if (!ready_) return found;
    const uint8_t* b = file_.data;
    for (size_t p = 0; p < file_.size;) {
      std::optional<FoundStream> f;
      // The kinds start with different bytes: one is tried at most.
      switch (b[p]) {
        case 0x1f: f = gzipAt(p); break;
        case 'P': f = zipAt(p); break;
        case 0x89: f = pngAt(p); break;
        case 's': f = pdfAt(p); break;
        default: f = zlibAt(p); break;
      }
      if (f) {
        p = f->piece.end;
        found.push_back(std::move(*f));
      } else {
        p++;
      }
    }
    return found;
  }

  FindStats stats;

 private:
  uint64_t left() const { return stats.work >= limits_.budget ? 0 : limits_.budget - stats.work; }

  // Counts a candidate in its MiB; false where that MiB or the budget is spent.
  bool attempt(size_t at) {
    if (at >> 20 != window_) {
      window_ = at >> 20;
      inWindow_ = 0;
    }
    if (inWindow_ >= limits_.attemptsPerMiB || left() == 0) {
      stats.skipped++;
      return false;
    }
    inWindow_++;
    stats.attempts++;
    return true;
  }

  // Charges n bytes read; false where they pass the budget.
  bool charge(uint64_t n) {
    stats.work += n;
    return stats.work <= limits_.budget;
  }

  // The raw deflate stream at the start of in, as zlib inflates it; none
  // where it is malformed, cut short, or inflates past the limits.
  std::optional<Inflated> inflateRaw(Bytes in, Check check) {
    if (inflateReset(&z_) != Z_OK) return std::nullopt;
    z_.avail_in = 0;
    uint64_t cap = left();
    uLong sum = check == Check::crc ? crc32(0, nullptr, 0) : adler32(0, nullptr, 0);
    size_t fed = 0, out = 0;
    int r = Z_OK;
    while (r == Z_OK) {
      if (z_.avail_in == 0) {
        size_t step = std::min(inflateStep, in.size - fed);
        if (step == 0) break;
        z_.next_in = const_cast<Bytef*>(in.data + fed);
        z_.avail_in = uInt(step);
        fed += step;
      }
      z_.next_out = scratch_.data();
      z_.avail_out = uInt(scratch_.size());
      r = inflate(&z_, Z_NO_FLUSH);
      size_t made = scratch_.size() - z_.avail_out;
      out += made;
      sum = check == Check::crc ? crc32(sum, scratch_.data(), uInt(made)) : adler32(sum, scratch_.data(), uInt(made));
      if (out > limits_.maxInflated || out + (fed - z_.avail_in) > cap) r = Z_MEM_ERROR;
    }
    size_t consumed = fed - z_.avail_in;
    if (!charge(consumed + out) || r != Z_STREAM_END || out > limits_.maxInflated) return std::nullopt;
    return Inflated{consumed, out, uint32_t(sum)};
  }

  // The stream zlib inflated from the start of raw, found where it
  // rebuilds exactly from its recipe.
  static std::optional<FoundStream> analyse(StreamKind kind, Range piece, Range deflate, Bytes raw,
                                            const Inflated& inf) {
    std::optional<DeflateRecipe> r = analyseDeflate(raw, {inf.size});
    if (!r || r->consumed != inf.consumed || r->data.size() != inf.size) return std::nullopt;
    FoundStream f;
    f.kind = kind;
    f.piece = piece;
    f.deflate = deflate;
    f.recipe = std::move(*r);
    return f;
  }

  // A zlib stream at the start of s (its header already checked), with its
  // ranges counted from s.
  std::optional<FoundStream> zlibStream(Bytes s, StreamKind kind) {
    if (s.size < 6) return std::nullopt;
    Bytes raw{s.data + 2, s.size - 2};
    std::optional<Inflated> inf = inflateRaw(raw, Check::adler);
    if (!inf || inf->size < limits_.minInflated) return std::nullopt;
    size_t t = 2 + inf->consumed;
    if (t + 4 > s.size || be32(s.data + t) != inf->check) return std::nullopt;
    return analyse(kind, {0, t + 4}, {2, t}, raw, *inf);
  }

  static void shift(FoundStream& f, size_t by) {
    f.piece = {f.piece.begin + by, f.piece.end + by};
    f.deflate = {f.deflate.begin + by, f.deflate.end + by};
  }

  std::optional<FoundStream> zlibAt(size_t p) {
    if (p + 6 > file_.size || !zlibHeader(file_.data[p], file_.data[p + 1]) || !attempt(p)) return std::nullopt;
    std::optional<FoundStream> f = zlibStream({file_.data + p, file_.size - p}, StreamKind::zlib);
    if (f) shift(*f, p);
    return f;
  }

  // RFC 1952: ID1 ID2 CM FLG MTIME XFL OS, the optional fields, the deflate
  // data, CRC32 and ISIZE.
  std::optional<FoundStream> gzipAt(size_t p) {
    const uint8_t* b = file_.data;
    size_t n = file_.size;
    if (p + 18 > n || b[p + 1] != 0x8b || b[p + 2] != 8 || (b[p + 3] & 0xe0) || !attempt(p)) return std::nullopt;
    uint8_t flags = b[p + 3];
    size_t q = p + 10;
    if (flags & 4) {
      if (q + 2 > n) return std::nullopt;
      q += 2 + le16(b + q);
    }
    for (uint8_t field : {8, 16}) {
      if (!(flags & field) || q >= n) continue;
      size_t reach = std::min(n - q, maxGzipField);
      const void* z = std::memchr(b + q, 0, reach);
      if (!charge(z ? size_t(static_cast<const uint8_t*>(z) - (b + q)) : reach) || !z) return std::nullopt;
      q = size_t(static_cast<const uint8_t*>(z) - b) + 1;
    }
    if (flags & 2) {
      if (q + 2 > n || (crcOf(b + p, q - p) & 0xffff) != le16(b + q)) return std::nullopt;
      q += 2;
    }
    if (q >= n) return std::nullopt;
    Bytes raw{b + q, n - q};
    std::optional<Inflated> inf = inflateRaw(raw, Check::crc);
    if (!inf || inf->size < limits_.minInflatedChecked) return std::nullopt;
    size_t t = q + inf->consumed;
    if (t + 8 > n || le32(b + t) != inf->check || le32(b + t + 4) != uint32_t(inf->size)) return std::nullopt;
    return analyse(StreamKind::gzip, {p, t + 8}, {q, t}, raw, *inf);
  }

  // A zip local file header (signature, version, flags, method, time, date,
  // CRC-32, sizes, name and extra lengths) with method 8, its data, and the
  // data descriptor that follows where flag 3 says the header has no sizes.
  std::optional<FoundStream> zipAt(size_t p) {
    const uint8_t* b = file_.data;
    size_t n = file_.size;
    if (p + 30 > n || le32(b + p) != 0x04034b50 || le16(b + p + 8) != 8 || (le16(b + p + 6) & 1) || !attempt(p))
      return std::nullopt;
    bool descriptor = le16(b + p + 6) & 8;
    uint64_t crc = le32(b + p + 14), csize = le32(b + p + 18), usize = le32(b + p + 22);
    size_t extra = p + 30 + le16(b + p + 26), q = extra + le16(b + p + 28);
    if (q >= n || !charge(q - p)) return std::nullopt;
    // The zip64 extra field carries the sizes of entries past 4 GiB.
    bool zip64 = false;
    for (size_t e = extra; e + 4 <= q;) {
      uint32_t id = le16(b + e), len = le16(b + e + 2);
      if (e + 4 + len > q) break;
      if (id == 1 && len >= 16) {
        zip64 = true;
        if (usize == 0xffffffff) usize = le64(b + e + 4);
        if (csize == 0xffffffff) csize = le64(b + e + 12);
      }
      e += 4 + len;
    }
    Bytes raw{b + q, n - q};
    std::optional<Inflated> inf = inflateRaw(raw, Check::crc);
    if (!inf || inf->size < limits_.minInflatedChecked) return std::nullopt;
    size_t t = q + inf->consumed, end = t;
    if (descriptor) {
      size_t width = zip64 ? 8 : 4;
      if (end + 4 <= n && le32(b + end) == 0x08074b50) end += 4;
      if (end + 4 + 2 * width > n) return std::nullopt;
      crc = le32(b + end);
      csize = zip64 ? le64(b + end + 4) : le32(b + end + 4);
      usize = zip64 ? le64(b + end + 12) : le32(b + end + 8);
      end += 4 + 2 * width;
    }
    if (crc != inf->check || csize != inf->consumed || usize != inf->size) return std::nullopt;
    return analyse(StreamKind::zip, {p, end}, {q, t}, raw, *inf);
  }

  // A PNG file's IDAT chunks, which must follow one another: their data
  // joined is one zlib stream, each chunk checked by its CRC.
  std::optional<FoundStream> pngAt(size_t p) {
    const uint8_t* b = file_.data;
    size_t n = file_.size;
    if (p + 8 > n || std::memcmp(b + p, pngSignature, 8) != 0 || !attempt(p)) return std::nullopt;
    std::vector<Range> chunks;
    size_t first = 0, q = p + 8;
    while (q + 12 <= n) {
      uint32_t len = be32(b + q);
      if (len > pngChunkMax || len > n - q - 12 || !charge(12)) return std::nullopt;
      bool idat = std::memcmp(b + q + 4, "IDAT", 4) == 0;
      if (idat) {
        if (chunks.empty()) first = q;
        if (!charge(len) || crcOf(b + q + 4, len + 4) != be32(b + q + 8 + len)) return std::nullopt;
        chunks.push_back({q + 8, q + 8 + len});
      } else if (!chunks.empty() || std::memcmp(b + q + 4, "IEND", 4) == 0) {
        break;
      }
      q += 12 + len;
    }
    if (chunks.empty()) return std::nullopt;
    std::vector<uint8_t> joined;
    for (const Range& c : chunks) joined.insert(joined.end(), b + c.begin, b + c.end);
    if (joined.size() < 2 || !zlibHeader(joined[0], joined[1])) return std::nullopt;
    std::optional<FoundStream> f = zlibStream({joined.data(), joined.size()}, StreamKind::png);
    // The stream must fill the chunks: a rebuild has nothing else to put there.
    if (!f || f->piece.end != joined.size()) return std::nullopt;
    f->piece = {first, chunks.back().end + 4};
    f->chunks = std::move(chunks);
    return f;
  }

  // A PDF stream's data after the keyword "stream" and its end of line,
  // where the stream's dictionary names FlateDecode.
  std::optional<FoundStream> pdfAt(size_t p) {
    const uint8_t* b = file_.data;
    size_t n = file_.size;
    if (p + 8 > n || std::memcmp(b + p, "stream", 6) != 0 || (p >= 3 && std::memcmp(b + p - 3, "end", 3) == 0))
      return std::nullopt;
    size_t q = p + 6;
    if (b[q] == '\r') q++;
    if (q < n && b[q] == '\n') q++;
    if (q == p + 6 || q + 6 > n || !zlibHeader(b[q], b[q + 1]) || !attempt(p)) return std::nullopt;
    size_t from = p > pdfDictionaryReach ? p - pdfDictionaryReach : 0;
    if (!charge(p - from)) return std::nullopt;
    std::string_view before(reinterpret_cast<const char*>(b + from), p - from);
    // The dictionary starts after the previous object or stream.
    size_t start = 0;
    for (std::string_view bound : {"endobj", "endstream"}) {
      size_t at = before.rfind(bound);
      if (at != std::string_view::npos) start = std::max(start, at + bound.size());
    }
    if (before.find("/FlateDecode", start) == std::string_view::npos) return std::nullopt;
    std::optional<FoundStream> f = zlibStream({b + q, n - q}, StreamKind::pdf);
    if (f) shift(*f, q);
    return f;
  }

  Bytes file_;
  FindLimits limits_;
  z_stream z_{};
  bool ready_ = false;
  std::vector<uint8_t> scratch_;
  size_t window_ = 0;
  uint32_t inWindow_ = 0;
};

}  // namespace

std::vector<FoundStream> findDeflateStreams(Bytes file, const FindLimits& limits, FindStats* stats) {
  Finder finder(file, limits);
  std::vector<FoundStream> found = finder.run();
  if (stats) *stats = finder.stats;
  return found;
}

}  // namespace vemrik::deflate
