// SPDX-License-Identifier: GPL-3.0-or-later
// Content-defined fragments: a file's bytes cut where a rolling hash of the
// last 64 bytes takes a rare value, so that an insertion or a change moves
// only the cuts near it and the fragments elsewhere stay what they were,
// wherever they now lie in the file. Updates look fragments up by digest
// and store only those not stored before.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vemrik {

// Fragment sizes: no cut before the least size, a cut at the most size
// whatever the hash, and in between about one cut in 2^cutBits bytes
// (doc/performance.md, "Fragments").
constexpr int64_t fragmentLeast = 2048;
constexpr int64_t fragmentMost = 128 * 1024;
constexpr int fragmentCutBits = 12;

// Finds the cuts of one stream of bytes fed in any pieces.
class FragmentCutter {
  uint64_t hash = 0;
  int64_t length = 0;  // of the fragment so far

 public:
  // How many of the n bytes at p belong to the current fragment: all n if
  // it goes on past them, else up to and with the byte it ends at (the
  // cutter is then at the start of the next one).
  size_t take(const unsigned char* p, size_t n);
  int64_t current() const { return length; }
};

}  // namespace vemrik
