// SPDX-License-Identifier: GPL-3.0-or-later
// Deflate recompression: the first byte picks what the rest is. 0: any bytes
// taken as a deflate stream, which, where analysed, must rebuild exactly
// through its recipe's bytes. 1: settings and data that zlib compresses, a
// stream that must be analysed and rebuilt exactly. 2: any bytes as a
// recipe, which is refused or rebuilds a stream that inflates to the data.
// 3: any bytes as a file, whose packing, where there is one, unpacks to
// it. 4: any bytes as a packed file, which is refused or unpacks to no more
// than the size asked for.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "transform/deflate_pack.h"
#include "transform/deflate_rebuild.h"

namespace {

using namespace vemrik::deflate;

constexpr size_t budget = size_t(1) << 20;

void roundTrip(const uint8_t* data, size_t size) {
  auto r = analyseDeflate({data, size}, {budget});
  if (!r) return;
  auto bytes = serializeRecipe(r->params, r->diffs);
  Params p;
  Differences d;
  if (!deserializeRecipe({bytes.data(), bytes.size()}, p, d)) std::abort();
  std::vector<uint8_t> out;
  if (!rebuildDeflate(p, d, {r->data.data(), r->data.size()}, out)) std::abort();
  if (out.size() != r->consumed || !std::equal(out.begin(), out.end(), data)) std::abort();
}

void zlibStream(const uint8_t* data, size_t size) {
  if (size < 3) return;
  int level = 1 + data[0] % 9, strategy = data[1] % 5, memLevel = 1 + data[2] % 9, windowBits = 9 + data[2] / 9 % 7;
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, -windowBits, memLevel, strategy) != Z_OK) std::abort();
  std::vector<uint8_t> out(deflateBound(&z, uLong(size)) + 64);
  z.next_in = const_cast<Bytef*>(data + 3);
  z.avail_in = uInt(size - 3);
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(z.total_out);
  deflateEnd(&z);
  if (!analyseDeflate({out.data(), out.size()}, {budget})) std::abort();
  roundTrip(out.data(), out.size());
}

void recipe(const uint8_t* data, size_t size) {
  std::vector<uint8_t> text;
  for (uint32_t i = 0; text.size() < 5000; i++)
    for (const char* w = i % 7 ? "deflate stream " : "block\n"; *w; w++) text.push_back(uint8_t(*w));
  Params p;
  Differences d;
  if (!deserializeRecipe({data, size}, p, d)) return;
  std::vector<uint8_t> out;
  if (!rebuildDeflate(p, d, {text.data(), text.size()}, out)) return;
  Stream s;
  if (parse({out.data(), out.size()}, budget, s) != ParseResult::ok || s.data != text) std::abort();
}

// The packing search over a file of any bytes, with limits that keep a run
// short.
void packed(const uint8_t* data, size_t size) {
  PackLimits limits;
  limits.find.maxInflated = budget;
  limits.find.budget = 4 * budget;
  limits.maxInflated = 2 * budget;
  std::optional<Packed> p = packDeflateStreams({data, size}, limits);
  if (!p) return;
  size_t at = 0;
  if (!unpackDeflateStreams({p->bytes.data(), p->bytes.size()}, size, [&](const uint8_t* b, size_t n) {
        if (n > size - at || !std::equal(b, b + n, data + at)) std::abort();
        at += n;
      }) ||
      at != size)
    std::abort();
}

void unpacked(const uint8_t* data, size_t size) {
  if (size < 2) return;
  const uint64_t want = uint64_t(data[0]) << 8 | data[1];
  uint64_t made = 0;
  const bool ok = unpackDeflateStreams({data + 2, size - 2}, want, [&](const uint8_t*, size_t n) { made += n; });
  if (made > want || (ok && made != want)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  switch (data[0] % 5) {
    case 0:
      roundTrip(data + 1, size - 1);
      break;
    case 1:
      zlibStream(data + 1, size - 1);
      break;
    case 2:
      recipe(data + 1, size - 1);
      break;
    case 3:
      packed(data + 1, size - 1);
      break;
    default:
      unpacked(data + 1, size - 1);
      break;
  }
  return 0;
}
