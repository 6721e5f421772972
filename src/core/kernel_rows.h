// SPDX-License-Identifier: GPL-3.0-or-later
// How each instruction set's kernel body becomes the four entry points of a
// MixerKernel. A body is two templates over K, the rows (1 to 4) of one pass
// over the inputs: Body::dot<K>(t, w, n, out) and Body::train<K>(t, w, n,
// err). The one-row forms are passes of one row; the k-row forms take the
// rows four at a time, then the rest in one pass.
#pragma once

#include <type_traits>

#include "core/mixer_kernels.h"

namespace vemrik {
// Each kernel file is compiled for its own instruction set, so nothing here
// may be shared between files at link time: the linker would keep one
// file's copy for all of them, and that copy could use instructions the
// processor lacks.
namespace {

inline int roundUp8(int n) { return (n + 7) & ~7; }

// Row j of a pass of K rows, or row 0 where the pass has fewer, so that a
// body can keep each row of its pass in a register of its own.
template <int K, class T>
inline T rowOf(const T* rows, int j) {
  return rows[K > j ? j : 0];
}

template <class Body>
struct KernelForms {
  // Calls pass(std::integral_constant<int, K>, first row) for every pass.
  template <class Pass>
  static void inPasses(int k, Pass pass) {
    int j = 0;
    for (; k - j >= 4; j += 4) pass(std::integral_constant<int, 4>(), j);
    if (k - j == 3) pass(std::integral_constant<int, 3>(), j);
    if (k - j == 2) pass(std::integral_constant<int, 2>(), j);
    if (k - j == 1) pass(std::integral_constant<int, 1>(), j);
  }

  static int dotProduct(const short* t, const short* w, int n) {
    int out;
    Body::template dot<1>(t, &w, n, &out);
    return out;
  }
  static void train(const short* t, short* w, int n, int err) { Body::template train<1>(t, &w, n, &err); }
  static void dotProducts(const short* t, const short* const* w, int k, int n, int* out) {
    inPasses(k, [&](auto rows, int j) { Body::template dot<decltype(rows)::value>(t, w + j, n, out + j); });
  }
  static void trainSets(const short* t, short* const* w, int k, int n, const int* err) {
    inPasses(k, [&](auto rows, int j) { Body::template train<decltype(rows)::value>(t, w + j, n, err + j); });
  }

  static constexpr MixerKernel kernel(const char* name, decltype(MixerKernel::state_inputs) stateInputs = nullptr) {
    return {name, dotProduct, train, dotProducts, trainSets, stateInputs};
  }
};

}  // namespace
}  // namespace vemrik
