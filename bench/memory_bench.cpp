// SPDX-License-Identifier: GPL-3.0-or-later
// What a load of one cache line at a random place costs in a table of the
// sizes the levels use, made as the program makes its tables (zero-filled,
// on large pages where the system has them): one load waiting for the one
// before, the same loads each asked for some loads ahead, and independent
// loads side by side. Tells how much of a table's cost is the memory and
// how much the translation of its addresses, which grows with the table
// even where the line was asked for in time.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include "core/primitives.h"

namespace {

using vemrik::Array;

constexpr int lineWords = 16;  // 32-bit words in a 64-byte line

// A table of mb MiB whose lines form one cycle in random order: word 0 of
// each line holds the number of the next. order lists the lines in the
// cycle's order.
struct Table {
  vemrik::MemoryAccount mem;
  Array<uint32_t, 64> words;
  std::vector<uint32_t> order;
  explicit Table(int64_t mb) : words(mem, int(mb << 20 >> 2)), order(size_t(mb << 20 >> 6)) {
    std::iota(order.begin(), order.end(), 0u);
    std::shuffle(order.begin() + 1, order.end(), std::mt19937(1));
    for (size_t i = 0; i < order.size(); ++i)
      words[int(order[i]) * lineWords] = order[(i + 1) % order.size()];
  }
  const uint32_t* line(uint32_t k) const { return &words[int(k) * lineWords]; }
};

// Each load waits for the one before.
void DependentLoad(benchmark::State& state) {
  const Table t(state.range(0));
  uint32_t k = 0;
  for (auto _ : state) {
    for (int i = 0; i < 1024; ++i) k = *t.line(k);
    benchmark::DoNotOptimize(k);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 1024);
}

// The same cycle with each line asked for range(1) loads before it is read:
// what is left is what asking ahead does not hide.
void LoadAskedAhead(benchmark::State& state) {
  const Table t(state.range(0));
  const auto ahead = size_t(state.range(1));
  const size_t n = t.order.size();
  size_t i = 0;
  uint32_t k = 0;
  for (auto _ : state) {
    for (int j = 0; j < 1024; ++j, ++i) {
      __builtin_prefetch(t.line(t.order[(i + ahead) % n]));
      k = *t.line(k);
    }
    benchmark::DoNotOptimize(k);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 1024);
}

// range(1) cycles walked side by side: loads that overlap.
void IndependentLoads(benchmark::State& state) {
  const Table t(state.range(0));
  const int chains = int(state.range(1));
  std::vector<uint32_t> k(static_cast<size_t>(chains));
  for (int c = 0; c < chains; ++c) k[size_t(c)] = t.order[t.order.size() / size_t(chains) * size_t(c)];
  for (auto _ : state) {
    for (int i = 0; i < 1024 / chains; ++i)
      for (int c = 0; c < chains; ++c) k[size_t(c)] = *t.line(k[size_t(c)]);
    benchmark::DoNotOptimize(k.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * (1024 / chains) * chains);
}

// 16 MiB; 256 MiB, about the tables of -5; 1 GiB, about those of -8.
BENCHMARK(DependentLoad)->Arg(16)->Arg(256)->Arg(1024);
BENCHMARK(LoadAskedAhead)->ArgsProduct({{16, 256, 1024}, {4, 64}});
BENCHMARK(IndependentLoads)->ArgsProduct({{256, 1024}, {8, 32}});

}  // namespace

BENCHMARK_MAIN();
