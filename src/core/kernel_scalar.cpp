// SPDX-License-Identifier: GPL-3.0-or-later
// The reference kernels: the mixer's arithmetic as plain loops, row by row.
// Every other variant must give exactly what these give; in a build without
// them they are also what the mixer runs.
#include <cstdint>

#include "core/kernel_rows.h"

namespace vemrik {
namespace {

// Beside the vector kernels the reference only runs when asked for, to check
// or measure them, so it must stay the literal scalar loop; alone it may be
// vectorised for whatever processor it is built for.
#if defined(VEMRIK_X86) && !defined(__clang__)
#define LITERAL_SCALAR __attribute__((optimize("no-tree-vectorize")))
#else
#define LITERAL_SCALAR
#endif

inline int saturate16(int x) { return x < -32768 ? -32768 : x > 32767 ? 32767 : x; }

struct ScalarBody {
  template <int K>
  LITERAL_SCALAR static void dot(const short* t, const short* const* w, int n, int* out) {
    for (int j = 0; j < K; ++j) {
      uint32_t sum = 0;
      for (int i = 0, end = roundUp8(n); i < end; i += 2) {
        // The pair sum wraps as the vector multiply-add does: 2 * (-32768)^2 gives INT_MIN.
        const int32_t pair = int32_t(uint32_t(t[i] * w[j][i]) + uint32_t(t[i + 1] * w[j][i + 1]));
        sum += uint32_t(pair >> 8);
      }
      out[j] = int32_t(sum);
    }
  }

  template <int K>
  LITERAL_SCALAR static void train(const short* t, short* const* w, int n, const int* err) {
    for (int j = 0; j < K; ++j) {
      const int e = short(err[j]);  // the vector kernels see err as one 16-bit lane
      for (int i = 0, end = roundUp8(n); i < end; ++i) {
        const int a = saturate16(t[i] * 2);
        const int b = (a * e) >> 16;
        const int c = saturate16(b + 1) >> 1;
        w[j][i] = short(saturate16(w[j][i] + c));
      }
    }
  }
};

}  // namespace

extern constexpr MixerKernel scalarMixerKernel = KernelForms<ScalarBody>::kernel("scalar");

}  // namespace vemrik
