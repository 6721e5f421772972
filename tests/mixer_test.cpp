// SPDX-License-Identifier: GPL-3.0-or-later
// The mixer's arithmetic on worked numbers, its bounds, every vector kernel
// against the scalar reference (extremes included), and the choice of kernel.
#include "core/mixer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "core/mixer_kernels.h"

namespace vemrik {
namespace {

const MixerKernel& scalar() { return *findMixerKernel("scalar"); }

void fill(Array<short, 16>& a, short value) {
  for (int i = 0; i < a.size(); ++i) a[i] = value;
}

std::vector<short> copyOf(const short* p, int n) { return std::vector<short>(p, p + n); }

// The scalar reference on hand-worked cases: the shift falls on each pair
// sum, pair sums and the total wrap at 32 bits, n rounds up to 8.
TEST(MixerKernels, DotProductFollowsThePairRule) {
  struct Case {
    short t, w;
    bool evenOnly;  // only even positions hold t
    int n, expected;
  };
  const Case cases[] = {
      {1, 255, true, 8, 0},               // 4 * (255 >> 8); the total >> 8 would be 3
      {-1, 1, true, 8, -4},               // arithmetic shift: -1 >> 8 = -1
      {1, 128, false, 8, 4},              // (128 + 128) >> 8 per pair
      {-32768, -32768, false, 8, -33554432},  // 2^31 wraps to INT_MIN, >> 8 = -2^23
      {-32768, -32768, false, 1024, 0},   // 512 * -2^23 wraps to 0
      {32767, -32768, false, 8, -33553408},
      {1, 128, false, 3, 4},              // 3 rounds up to 8
      {1, 128, false, 0, 0},
  };
  MemoryAccount mem;
  for (const Case& c : cases) {
    Array<short, 16> t(mem, 1024), w(mem, 1024);
    fill(w, c.w);
    for (int i = 0; i < 1024; ++i) t[i] = (c.evenOnly && (i & 1)) ? 0 : c.t;
    EXPECT_EQ(scalar().dot_product(t.data(), w.data(), c.n), c.expected) << c.t << " * " << c.w << " n=" << c.n;
  }
}

TEST(MixerKernels, TrainRoundsAndSaturates) {
  struct Case {
    short t, w;
    int err;
    short expected;
  };
  const Case cases[] = {
      {2047, 0, 28672, 896},         // a = 4094, b = 1791, c = 896
      {0, 1234, 28672, 1234},        // no input, no change
      {2047, 32767, 28672, 32767},   // saturated weights stay
      {-2047, -32768, 28672, -32768},
      {2047, 32767, -28672, 31871},  // and leave when the error turns: b = -1792, c = -896
      {32767, 0, 28672, 7168},       // a saturates at 32767
      {-32768, 0, -28672, 7168},     // a = -32768, b = 14336
      {-32768, 0, 7, -2},            // b = -4, c = -2
      {5, 100, 0, 100},
  };
  MemoryAccount mem;
  for (const Case& c : cases) {
    Array<short, 16> t(mem, 8), w(mem, 8);
    fill(t, c.t);
    fill(w, c.w);
    scalar().train(t.data(), w.data(), 5, c.err);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(w[i], c.expected) << c.t << " err " << c.err << " w " << c.w;
  }
}

class VectorKernel : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    kernel = findMixerKernel(GetParam());
    if (!kernel) GTEST_SKIP() << GetParam() << " is not available here";
  }
  const MixerKernel* kernel = nullptr;
};

// Random data drawn either from the whole 16-bit range or from its edges,
// where saturation and wrap-around happen.
TEST_P(VectorKernel, MatchesScalar) {
  std::mt19937 gen(12345);
  const short edges[] = {-32768, -32767, -16384, -1, 0, 1, 2047, 16384, 32767};
  const int errors[] = {28672, -28672, 28665, -28665, 7, -7, 1, -1};
  auto draw = [&](bool edgy) {
    return edgy ? edges[gen() % 9] : short(int(gen() % 65536) - 32768);
  };
  MemoryAccount mem;
  Array<short, 16> t(mem, 1024), w(mem, 1024);
  for (int round = 0; round < 3000; ++round) {
    const bool edgy = round % 3 == 0;
    const int n = round % 5 == 4 ? int(gen() % 1017) : 8 * int(gen() % 128);
    for (int i = 0; i < 1024; ++i) {
      t[i] = draw(edgy);
      w[i] = draw(edgy || round % 3 == 1);
    }
    ASSERT_EQ(kernel->dot_product(t.data(), w.data(), n), scalar().dot_product(t.data(), w.data(), n))
        << "round " << round << " n " << n;
    const int err = round & 1 ? errors[gen() % 8] : int(gen() % 57345) - 28672;
    std::vector<short> expected = copyOf(w.data(), 1024);
    scalar().train(t.data(), expected.data(), n, err);
    kernel->train(t.data(), w.data(), n, err);
    ASSERT_EQ(copyOf(w.data(), 1024), expected) << "round " << round << " n " << n << " err " << err;
  }
}

TEST_P(VectorKernel, MatchesScalarOnExtremes) {
  const short values[] = {-32768, -32767, 32767};
  const int errors[] = {28672, -28672};
  MemoryAccount mem;
  for (short tv : values)
    for (short wv : values)
      for (int err : errors) {
        Array<short, 16> t(mem, 1000), w(mem, 1000), expected(mem, 1000);
        fill(t, tv);
        fill(w, wv);
        fill(expected, wv);
        EXPECT_EQ(kernel->dot_product(t.data(), w.data(), 1000), scalar().dot_product(t.data(), w.data(), 1000));
        kernel->train(t.data(), w.data(), 1000, err);
        scalar().train(t.data(), expected.data(), 1000, err);
        EXPECT_EQ(copyOf(w.data(), 1000), copyOf(expected.data(), 1000)) << tv << " " << wv << " " << err;
      }
}

// The k-row forms give each row exactly what the one-row reference gives
// it, for every count of rows (the blocks of four split them differently).
TEST_P(VectorKernel, RowsMatchOneRowAtATime) {
  std::mt19937 gen(777);
  MemoryAccount mem;
  constexpr int width = 832;
  Array<short, 16> t(mem, width), w(mem, width * Mixer::maxSelected), expected(mem, width * Mixer::maxSelected);
  for (int k = 1; k <= Mixer::maxSelected; ++k) {
    for (int round = 0; round < 40; ++round) {
      const int n = round % 4 == 3 ? int(gen() % 801) : 8 * int(gen() % 101);
      for (int i = 0; i < width; ++i) t[i] = short(int(gen() % 65536) - 32768);
      for (int i = 0; i < width * k; ++i) expected[i] = w[i] = short(int(gen() % 65536) - 32768);
      const short* rows[Mixer::maxSelected];
      short* writable[Mixer::maxSelected];
      int dots[Mixer::maxSelected], errs[Mixer::maxSelected];
      for (int j = 0; j < k; ++j) {
        rows[j] = writable[j] = &w[j * width];
        errs[j] = int(gen() % 57345) - 28672;
      }
      kernel->dot_products(t.data(), rows, k, n, dots);
      kernel->train_sets(t.data(), writable, k, n, errs);
      for (int j = 0; j < k; ++j) {
        ASSERT_EQ(dots[j], scalar().dot_product(t.data(), &expected[j * width], n)) << "k " << k << " row " << j;
        scalar().train(t.data(), &expected[j * width], n, errs[j]);
      }
      ASSERT_EQ(copyOf(w.data(), width * k), copyOf(expected.data(), width * k)) << "k " << k << " n " << n;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, VectorKernel, testing::Values("sse2", "avx2", "avx512"),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// The best kernel is the fastest this processor runs; a kernel it lacks is
// not found.
TEST(MixerKernels, FoundByNameWhereTheyRun) {
  RecordProperty("kernel", bestMixerKernel().name);
  const MixerKernel* fastest = nullptr;
  for (const char* name : {"scalar", "sse2", "avx2", "avx512"})
    if (const MixerKernel* k = findMixerKernel(name)) {
      EXPECT_STREQ(k->name, name);
      fastest = k;
    }
  EXPECT_EQ(&bestMixerKernel(), fastest);
  EXPECT_NE(findMixerKernel("scalar"), nullptr);
  EXPECT_EQ(findMixerKernel("avx1024"), nullptr);
}

// Mixers of the shapes in use (the main mixer, the JPEG model's, a single
// layer), one on each kernel, fed the same bits: every output and every
// weight is the reference's.
TEST(Mixer, EveryKernelMixesAlike) {
  struct Shape {
    int inputs, sets, selected;
  };
  const Shape shapes[] = {{800, 3088, 7}, {32, 770, 3}, {20, 1, 1}};
  for (const Shape& shape : shapes)
    for (const char* name : {"sse2", "avx2", "avx512"}) {
      const MixerKernel* kernel = findMixerKernel(name);
      if (!kernel) continue;
      MemoryAccount mem;
      Mixer reference(mem, shape.inputs, shape.sets, shape.selected, 128, scalar());
      Mixer tested(mem, shape.inputs, shape.sets, shape.selected, 128, *kernel);
      std::mt19937 gen(shape.inputs);
      for (int bitNo = 0; bitNo < 300; ++bitNo) {
        const int y = int(gen() & 1);
        reference.update(y);
        tested.update(y);
        const int n = shape.inputs - int(gen() % 8);
        for (int i = 0; i < n; ++i) {
          const int x = int(gen() % 4095) - 2047;
          reference.add(x);
          tested.add(x);
        }
        for (int k = 0; k < shape.selected; ++k) {
          const int cx = int(gen() % unsigned(shape.sets / shape.selected));
          reference.set(cx, shape.sets / shape.selected);
          tested.set(cx, shape.sets / shape.selected);
        }
        ASSERT_EQ(tested.p(), reference.p()) << name << " " << shape.inputs << " bit " << bitNo;
      }
      for (int k = 0; k < shape.sets; ++k)
        ASSERT_EQ(copyOf(tested.weightSet(k), shape.inputs), copyOf(reference.weightSet(k), shape.inputs))
            << name << " " << shape.inputs << " set " << k;
    }
}

// Both layers run the kernel the mixer is given: one whose every sum is
// 2^20 gives 4095 from each set and from the second layer.
TEST(Mixer, RunsTheKernelItIsGiven) {
  const MixerKernel saturating = {
      "test",
      [](const short*, const short*, int) { return 1 << 20; },
      [](const short*, short*, int, int) {},
      [](const short*, const short* const*, int k, int, int* out) { std::fill_n(out, k, 1 << 20); },
      [](const short*, short* const*, int, int, const int*) {},
      nullptr,
  };
  MemoryAccount mem;
  for (int selected : {1, 7}) {
    Mixer m(mem, 16, 7, selected, 0, saturating);
    m.add(1);
    for (int i = 0; i < selected; ++i) m.set(0, 1);
    EXPECT_EQ(m.p(), 4095) << selected;
    for (int i = 0; i < selected; ++i) EXPECT_EQ(m.output(i), 4095);
  }
}

// The bias alone through a fresh main mixer, then one step of learning.
TEST(Mixer, FreshMainMixerWithTheBiasAlone) {
  MemoryAccount mem;
  Mixer m(mem, 800, 3088, 7, 128);
  auto bit = [&](int y) {
    m.update(y);
    m.add(256);
    for (int i = 0; i < 7; ++i) m.set(i, 256);
    return m.p();
  };
  EXPECT_EQ(bit(0), 2098);  // sets: squash(128 >> 5) = 2063; layer 2: squash(3580 >> 8)
  for (int i = 0; i < 7; ++i) EXPECT_EQ(m.output(i), 2063);
  // A 1: err = (4096 - 2063) * 7 = 14231 moves each bias weight by 56.
  EXPECT_EQ(bit(1), 2114);  // sets: squash((256 * 184 >> 8) >> 5) = 2067; layer 2: squash(4476 >> 8)
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(m.output(i), 2067);
    EXPECT_EQ(m.weightSet(i * 257)[0], 184);
    EXPECT_EQ(m.weightSet(i * 257)[1], 128);
  }
  EXPECT_EQ(m.weightSet(1)[0], 128);  // not selected, not trained
}

// A single-layer mixer of 8 inputs all holding x with weights w: its output,
// and its weights after learning bit.
struct LearnCase {
  short x, w;
  int bit, output;
  short learned;
};

TEST(Mixer, LearnsFromItsOwnError) {
  const LearnCase cases[] = {
      {-32768, 32767, 0, 0, 32767},  // output 0 then a 0: err = 0, nothing to learn
      {-32768, 32767, 1, 0, 25599},  // err = 28672: b = -14336, c = -7168
      {32767, 4096, 1, 4095, 4098},  // output 4095 then a 1: err = 7 still trains
  };
  MemoryAccount mem;
  for (const LearnCase& c : cases) {
    Mixer m(mem, 8, 1, 1, c.w);
    for (int i = 0; i < 8; ++i) m.add(c.x);
    m.set(0, 1);
    EXPECT_EQ(m.p(), c.output);
    m.update(c.bit);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(m.weightSet(0)[i], c.learned) << c.x << " " << c.bit;
  }
}

// With every slot filled nothing is padded: the output is the full dot
// product, and neither p nor update reaches past the slots. Whichever kernel
// the mixer runs, the scalar reference gives the same figures.
TEST(Mixer, FullInputsNeedNoPadding) {
  MemoryAccount mem;
  Mixer m(mem, 16, 1, 1, 3000);
  Array<short, 16> x(mem, 16), w(mem, 16);
  fill(w, 3000);
  for (int i = 0; i < 16; ++i) m.add(x[i] = short(i * 300 - 2000));
  m.set(0, 1);
  EXPECT_EQ(m.p(), squash(scalar().dot_product(x.data(), w.data(), 16) >> 8));
  m.update(1);
  scalar().train(x.data(), w.data(), 16, (4096 - m.output(0)) * 7);
  EXPECT_EQ(copyOf(m.weightSet(0), 16), copyOf(w.data(), 16));
}

// An image model can offer 886 inputs to an 800-input mixer: the extra ones
// are dropped, so the mixer behaves as if only its slots had been offered.
TEST(Mixer, InputsBeyondTheSlotsAreDropped) {
  MemoryAccount mem;
  Mixer offered(mem, 801, 64, 7, 100), fitting(mem, 801, 64, 7, 100);
  std::mt19937 gen(7);
  for (int bitNo = 0; bitNo < 20; ++bitNo) {
    offered.update(bitNo & 1);
    fitting.update(bitNo & 1);
    for (int i = 0; i < 886; ++i) {
      const int x = int(gen() % 4095) - 2047;
      offered.add(x);
      if (i < 808) fitting.add(x);
    }
    for (int k = 0; k < 7; ++k) {
      offered.set(k + bitNo % 2, 9);
      fitting.set(k + bitNo % 2, 9);
    }
    ASSERT_EQ(offered.p(), fitting.p()) << "bit " << bitNo;
  }
  for (int k = 0; k < 64; ++k) ASSERT_EQ(copyOf(offered.weightSet(k), 808), copyOf(fitting.weightSet(k), 808));
}

}  // namespace
}  // namespace vemrik
