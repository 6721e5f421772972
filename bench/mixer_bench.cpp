// SPDX-License-Identifier: GPL-3.0-or-later
// Throughput of the mixer's kernels, each variant this processor runs: the
// one-row forms at the input counts of a small, a mid-sized and the main
// mixer, and the k-row forms as the JPEG mixer (3 of 32 inputs) and the main
// mixer (7 of 800) call them.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "core/mixer_kernels.h"
#include "core/primitives.h"

namespace {

using vemrik::Array;
using vemrik::MixerKernel;

constexpr int maxRows = 8;

// Inputs and maxRows weight rows of n each.
struct Inputs {
  vemrik::MemoryAccount mem;
  int n;
  Array<short, 16> t, w;
  short* rows[maxRows];
  explicit Inputs(int n) : n(n), t(mem, n), w(mem, n * maxRows) {
    std::mt19937 gen(1);
    for (int i = 0; i < n; ++i) t[i] = short(int(gen() % 4095) - 2047);
    for (int i = 0; i < n * maxRows; ++i) w[i] = short(int(gen() % 65536) - 32768);
    for (int j = 0; j < maxRows; ++j) rows[j] = &w[j * n];
  }
};

void benchDotProduct(benchmark::State& state, const MixerKernel* k) {
  Inputs in(int(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(k->dot_product(in.t.data(), in.rows[0], in.n));
  }
  state.SetItemsProcessed(state.iterations() * in.n);
}

// The error changes sign every call so that the weights swing back and forth
// instead of settling at saturation.
void benchTrain(benchmark::State& state, const MixerKernel* k) {
  Inputs in(int(state.range(0)));
  int err = 28672;
  for (auto _ : state) {
    k->train(in.t.data(), in.rows[0], in.n, err);
    err = -err;
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * in.n);
}

void benchDotProducts(benchmark::State& state, const MixerKernel* k) {
  Inputs in(int(state.range(0)));
  const int rows = int(state.range(1));
  int out[maxRows];
  for (auto _ : state) {
    k->dot_products(in.t.data(), in.rows, rows, in.n, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * in.n * rows);
}

void benchTrainSets(benchmark::State& state, const MixerKernel* k) {
  Inputs in(int(state.range(0)));
  const int rows = int(state.range(1));
  int errs[maxRows];
  for (int j = 0; j < maxRows; ++j) errs[j] = j & 1 ? -28672 + 64 * j : 28672 - 64 * j;
  for (auto _ : state) {
    k->train_sets(in.t.data(), in.rows, rows, in.n, errs);
    for (int& e : errs) e = -e;
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * in.n * rows);
}

}  // namespace

int main(int argc, char** argv) {
  for (const char* name : {"scalar", "sse2", "avx2", "avx512"}) {
    const MixerKernel* k = vemrik::findMixerKernel(name);
    if (!k) continue;
    const std::string suffix = "/" + std::string(name);
    benchmark::RegisterBenchmark(("dot_product" + suffix).c_str(), benchDotProduct, k)->Arg(64)->Arg(304)->Arg(800);
    benchmark::RegisterBenchmark(("train" + suffix).c_str(), benchTrain, k)->Arg(64)->Arg(304)->Arg(800);
    benchmark::RegisterBenchmark(("dot_products" + suffix).c_str(), benchDotProducts, k)
        ->Args({32, 3})->Args({800, 7});
    benchmark::RegisterBenchmark(("train_sets" + suffix).c_str(), benchTrainSets, k)
        ->Args({32, 3})->Args({800, 7});
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
