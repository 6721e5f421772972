// Throughput of the mixer's kernels, each variant this processor runs, at the
// input counts of a small, a mid-sized and the main mixer.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "core/mixer_kernels.h"
#include "core/primitives.h"

namespace {

using vemrik::Array;
using vemrik::MixerKernel;

struct Inputs {
  vemrik::MemoryAccount mem;
  Array<short, 16> t, w;
  explicit Inputs(int n) : t(mem, n), w(mem, n) {
    std::mt19937 gen(1);
    for (int i = 0; i < n; ++i) {
      t[i] = short(int(gen() % 4095) - 2047);
      w[i] = short(int(gen() % 65536) - 32768);
    }
  }
};

void benchDotProduct(benchmark::State& state, const MixerKernel* k) {
  const int n = int(state.range(0));
  Inputs in(n);
  for (auto _ : state) {
    benchmark::DoNotOptimize(k->dot_product(in.t.data(), in.w.data(), n));
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// The error changes sign every call so that the weights swing back and forth
// instead of settling at saturation.
void benchTrain(benchmark::State& state, const MixerKernel* k) {
  const int n = int(state.range(0));
  Inputs in(n);
  int err = 28672;
  for (auto _ : state) {
    k->train(in.t.data(), in.w.data(), n, err);
    err = -err;
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

}  // namespace

int main(int argc, char** argv) {
  for (const char* name : {"scalar", "sse2", "avx2"}) {
    const MixerKernel* k = vemrik::findMixerKernel(name);
    if (!k) continue;
    benchmark::RegisterBenchmark(("dot_product/" + std::string(name)).c_str(), benchDotProduct, k)
        ->Arg(64)->Arg(304)->Arg(800);
    benchmark::RegisterBenchmark(("train/" + std::string(name)).c_str(), benchTrain, k)
        ->Arg(64)->Arg(304)->Arg(800);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
