// SPDX-License-Identifier: GPL-3.0-or-later
// Deflate recompression: the first byte picks what the rest is. 0: any bytes
// taken as a deflate stream, which, where analysed, must rebuild exactly
// through its recipe's bytes. 1: settings and data that zlib compresses, a
// stream that must be analysed and rebuilt exactly. 2: any bytes as a
// recipe, which is refused or rebuilds a stream that inflates to the data.
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  switch (data[0] % 3) {
    case 0:
      roundTrip(data + 1, size - 1);
      break;
    case 1:
      zlibStream(data + 1, size - 1);
      break;
    default:
      recipe(data + 1, size - 1);
      break;
  }
  return 0;
}
