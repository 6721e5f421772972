// SPDX-License-Identifier: GPL-3.0-or-later
// Deflate streams rebuilt from their inflated bytes, on one core: zlib's
// levels 1, 6 and 9 of each file named on the command line (after the
// benchmark's own options), and gzip -9 -n of it where gzip is installed.
// Reports the rate in inflated bytes and the side information per stream.
// Also the finder over each file as it is: its rate in the file's bytes, and
// the streams it finds with their deflate and inflated bytes.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "transform/deflate_find.h"
#include "transform/deflate_rebuild.h"

namespace {

using namespace vemrik::deflate;

std::vector<uint8_t> zlibRaw(const std::vector<uint8_t>& in, int level) {
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::vector<uint8_t> out(deflateBound(&z, uLong(in.size())) + 64);
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = uInt(in.size());
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// gzip -9 -n of the file, without its 10-byte header and 8-byte trailer.
std::vector<uint8_t> gzipRaw(const std::string& path) {
  std::vector<uint8_t> out;
  if (std::FILE* p = popen(("gzip -9 -n -c '" + path + "' 2>/dev/null").c_str(), "r")) {
    int c;
    while ((c = std::getc(p)) != EOF) out.push_back(uint8_t(c));
    pclose(p);
  }
  if (out.size() < 18) return {};
  return std::vector<uint8_t>(out.begin() + 10, out.end() - 8);
}

void rebuild(benchmark::State& state, std::vector<uint8_t> stream) {
  auto r = analyseDeflate({stream.data(), stream.size()}, {});
  if (!r) {
    state.SkipWithError("not rebuildable");
    return;
  }
  std::vector<uint8_t> out;
  for (auto _ : state) {
    rebuildDeflate(r->params, r->diffs, {r->data.data(), r->data.size()}, out);
    benchmark::DoNotOptimize(out.data());
  }
  if (out != stream) state.SkipWithError("rebuilt differently");
  state.SetBytesProcessed(int64_t(state.iterations() * r->data.size()));
  state.counters["side_bytes"] = double(serializeRecipe(r->params, r->diffs).size());
}

void find(benchmark::State& state, std::vector<uint8_t> file) {
  std::vector<FoundStream> found;
  for (auto _ : state) {
    found = findDeflateStreams({file.data(), file.size()}, {});
    benchmark::DoNotOptimize(found.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * file.size()));
  double deflated = 0, inflated = 0;
  for (const FoundStream& f : found) deflated += double(f.deflate.size()), inflated += double(f.recipe.data.size());
  state.counters["streams"] = double(found.size());
  state.counters["deflate_bytes"] = deflated;
  state.counters["inflated_bytes"] = inflated;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (int i = 1; i < argc; i++) {
    std::ifstream f(argv[i], std::ios::binary);
    std::vector<uint8_t> in{std::istreambuf_iterator<char>(f), {}};
    std::string name = argv[i];
    name = name.substr(name.find_last_of('/') + 1);
    for (int level : {1, 6, 9})
      benchmark::RegisterBenchmark((name + "/zlib-" + std::to_string(level)).c_str(), rebuild, zlibRaw(in, level));
    benchmark::RegisterBenchmark((name + "/find").c_str(), find, in);
    auto gz = gzipRaw(argv[i]);
    if (!gz.empty()) benchmark::RegisterBenchmark((name + "/gzip-9").c_str(), rebuild, gz);
  }
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
