// SPDX-License-Identifier: GPL-3.0-or-later
// Packing a file's deflate streams into recipes and inflated bytes, and
// unpacking them into the file again. Unpacking trusts nothing it reads:
// every length is checked against the bytes there are and against the
// file's size before anything is rebuilt or handed on.
#include "transform/deflate_pack.h"

#include <zlib.h>

#include <algorithm>

#include "core/varint.h"

namespace vemrik::deflate {

namespace {

// A gzip member's CRC-32 and size of what it holds, which follow its
// deflate data and are made again from the inflated bytes.
constexpr size_t gzipTrailer = 8;

void gzipTrailerOf(const uint8_t* data, size_t size, uint8_t out[gzipTrailer]) {
  uLong crc = crc32(0, nullptr, 0);
  for (size_t at = 0, step; at < size; at += step) {
    step = std::min<size_t>(size - at, size_t(1) << 30);
    crc = crc32(crc, data + at, uInt(step));
  }
  for (int k = 0; k < 4; ++k) {
    out[k] = uint8_t(crc >> (8 * k));
    out[4 + k] = uint8_t(size >> (8 * k));
  }
}

// One stream as packed: where its chunks lie in the file and what frames
// its deflate data inside them.
struct Framed {
  FoundStream* found;
  std::vector<Range> chunks;
  std::vector<uint8_t> prefix, suffix;
  std::vector<uint8_t> recipe;
  bool trailer = false;
  // Where the bytes after it begin.
  size_t end() const { return chunks.back().end + (trailer ? gzipTrailer : 0); }
};

// Bytes [from, to) of the chunks' data joined.
std::vector<uint8_t> joinedBytes(Bytes file, const std::vector<Range>& chunks, size_t from, size_t to) {
  std::vector<uint8_t> out;
  size_t at = 0;
  for (const Range& c : chunks) {
    const size_t b = std::max(from, at), e = std::min(to, at + c.size());
    if (b < e) out.insert(out.end(), file.data + c.begin + (b - at), file.data + c.begin + (e - at));
    at += c.size();
  }
  return out;
}

// The bytes of the body in order, each checked against what is left.
class BodyReader {
  Bytes body_;
  size_t at_ = 0;

 public:
  explicit BodyReader(Bytes body) : body_(body) {}
  bool take(uint64_t n, Bytes& out) {
    if (n > body_.size - at_) return false;
    out = {body_.data + at_, size_t(n)};
    at_ += size_t(n);
    return true;
  }
  Bytes rest() const { return {body_.data + at_, body_.size - at_}; }
};

struct StreamDirectory {
  uint64_t gap = 0;
  std::vector<uint64_t> between, lengths;  // chunks - 1 of each
  uint64_t prefix = 0, suffix = 0, recipe = 0, inflated = 0;
  bool trailer = false;
};

// Hands bytes on while they stay within the file's size.
class Output {
  const std::function<void(const uint8_t*, size_t)>& out_;
  const uint64_t size_;
  uint64_t made_ = 0;

 public:
  Output(const std::function<void(const uint8_t*, size_t)>& out, uint64_t size) : out_(out), size_(size) {}
  bool put(Bytes b) {
    if (b.size > size_ - made_) return false;
    made_ += b.size;
    if (b.size) out_(b.data, b.size);
    return true;
  }
  uint64_t made() const { return made_; }
};

}  // namespace

std::optional<Packed> packDeflateStreams(Bytes file, const PackLimits& limits) {
  if (file.size > limits.maxFile) return std::nullopt;
  std::vector<FoundStream> found = findDeflateStreams(file, limits.find);
  std::vector<Framed> chosen;
  Packed packed;
  for (FoundStream& f : found) {
    Framed s{&f, {}, {}, {}, serializeRecipe(f.recipe.params, f.recipe.diffs)};
    const size_t deflateBytes = f.deflate.size();
    if (s.recipe.size() > deflateBytes / 4 || packed.inflatedBytes + f.recipe.data.size() > limits.maxInflated)
      continue;
    if (f.chunks.empty()) {
      s.chunks = {f.deflate};
    } else {
      s.chunks = f.chunks;
      size_t joined = 0;
      for (const Range& c : f.chunks) joined += c.size();
      s.prefix = joinedBytes(file, f.chunks, 0, f.deflate.begin);
      s.suffix = joinedBytes(file, f.chunks, f.deflate.end, joined);
    }
    if (f.kind == StreamKind::gzip && f.deflate.end + gzipTrailer <= file.size) {
      uint8_t t[gzipTrailer];
      gzipTrailerOf(f.recipe.data.data(), f.recipe.data.size(), t);
      s.trailer = std::equal(t, t + gzipTrailer, file.data + f.deflate.end);
    }
    packed.streams++;
    packed.deflateBytes += deflateBytes;
    packed.inflatedBytes += f.recipe.data.size();
    chosen.push_back(std::move(s));
  }
  if (chosen.empty()) return std::nullopt;

  std::vector<uint8_t>& out = packed.bytes;
  appendVarint(out, chosen.size());
  size_t at = 0;
  for (const Framed& s : chosen) {
    appendVarint(out, s.chunks.front().begin - at);
    appendVarint(out, s.chunks.size());
    for (size_t i = 1; i < s.chunks.size(); ++i) appendVarint(out, s.chunks[i].begin - s.chunks[i - 1].end);
    for (size_t i = 0; i + 1 < s.chunks.size(); ++i) appendVarint(out, s.chunks[i].size());
    appendVarint(out, s.prefix.size());
    appendVarint(out, s.suffix.size());
    appendVarint(out, s.recipe.size());
    appendVarint(out, s.found->recipe.data.size());
    appendVarint(out, s.trailer);
    at = s.end();
  }
  const auto append = [&](size_t begin, size_t end) { out.insert(out.end(), file.data + begin, file.data + end); };
  at = 0;
  for (const Framed& s : chosen) {
    append(at, s.chunks.front().begin);
    for (size_t i = 1; i < s.chunks.size(); ++i) append(s.chunks[i - 1].end, s.chunks[i].begin);
    out.insert(out.end(), s.prefix.begin(), s.prefix.end());
    out.insert(out.end(), s.suffix.begin(), s.suffix.end());
    out.insert(out.end(), s.recipe.begin(), s.recipe.end());
    // Each stream's inflated bytes go once they are in the packed ones, so
    // that they are not held twice.
    std::vector<uint8_t>& data = s.found->recipe.data;
    out.insert(out.end(), data.begin(), data.end());
    std::vector<uint8_t>().swap(data);
    at = s.end();
  }
  append(at, file.size);

  // Kept only if it gives the file back exactly.
  size_t compared = 0;
  bool same = true;
  const bool unpacked = unpackDeflateStreams({out.data(), out.size()}, file.size, [&](const uint8_t* p, size_t n) {
    same = same && std::equal(p, p + n, file.data + compared);
    compared += n;
  });
  if (!unpacked || !same || compared != file.size) return std::nullopt;
  return packed;
}

namespace {

// One stream's directory, read into s; false where it is cut or cannot be.
bool readDirectory(VarintReader& dir, size_t storedBytes, StreamDirectory& s) {
  s.gap = dir.next();
  const uint64_t chunks = dir.next();
  // Each chunk after the first takes two bytes of the directory at least.
  if (!dir.ok() || chunks == 0 || chunks > storedBytes - dir.at()) return false;
  s.between.clear();
  s.lengths.clear();
  for (uint64_t i = 1; i < chunks; ++i) s.between.push_back(dir.next());
  for (uint64_t i = 1; i < chunks; ++i) s.lengths.push_back(dir.next());
  s.prefix = dir.next();
  s.suffix = dir.next();
  s.recipe = dir.next();
  s.inflated = dir.next();
  const uint64_t trailer = dir.next();
  s.trailer = trailer == 1;
  return dir.ok() && trailer <= 1;
}

}  // namespace

bool unpackDeflateStreams(Bytes stored, uint64_t size, const std::function<void(const uint8_t*, size_t)>& out) {
  // The directory is read twice, to find where the body starts and then a
  // stream at a time, so that what it claims costs no memory.
  VarintReader dir(stored.data, stored.size);
  const uint64_t count = dir.next();
  if (!dir.ok() || count == 0) return false;
  StreamDirectory s;
  for (uint64_t i = 0; i < count; ++i)
    if (!readDirectory(dir, stored.size, s)) return false;
  BodyReader body({stored.data + dir.at(), stored.size - dir.at()});
  VarintReader again(stored.data, dir.at());
  again.next();
  Output file(out, size);
  std::vector<uint8_t> joined;
  for (uint64_t i = 0; i < count; ++i) {
    readDirectory(again, stored.size, s);
    Bytes gap, recipe, data, prefix, suffix;
    std::vector<Bytes> between(s.between.size());
    if (!body.take(s.gap, gap) || !file.put(gap)) return false;
    for (size_t i = 0; i < between.size(); ++i)
      if (!body.take(s.between[i], between[i])) return false;
    if (!body.take(s.prefix, prefix) || !body.take(s.suffix, suffix) || !body.take(s.recipe, recipe) ||
        !body.take(s.inflated, data))
      return false;
    Params params;
    Differences diffs;
    joined.assign(prefix.data, prefix.data + prefix.size);
    std::vector<uint8_t> rebuilt;
    if (!deserializeRecipe(recipe, params, diffs) || !rebuildDeflate(params, diffs, data, rebuilt)) return false;
    joined.insert(joined.end(), rebuilt.begin(), rebuilt.end());
    joined.insert(joined.end(), suffix.data, suffix.data + suffix.size);
    // The chunks but the last take their lengths; the last, what is left.
    size_t at = 0;
    for (size_t i = 0; i <= s.lengths.size(); ++i) {
      if (i > 0 && !file.put(between[i - 1])) return false;
      const uint64_t n = i < s.lengths.size() ? s.lengths[i] : joined.size() - at;
      if (n > joined.size() - at || !file.put({joined.data() + at, size_t(n)})) return false;
      at += size_t(n);
    }
    if (s.trailer) {
      uint8_t t[gzipTrailer];
      gzipTrailerOf(data.data, data.size, t);
      if (!file.put({t, gzipTrailer})) return false;
    }
  }
  return file.put(body.rest()) && file.made() == size;
}

}  // namespace vemrik::deflate
