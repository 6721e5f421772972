// SPDX-License-Identifier: GPL-3.0-or-later
// The rule of the archive's file order.
#include "archive/order.h"

#include <algorithm>
#include <map>
#include <utility>

#include "vemrik/vemrik.h"

namespace vemrik {
namespace {

// Names compared as paths, a '/' below every other byte: a directory's
// files and trees then come in the order a walk of it lists them, before
// any name that merely starts with the directory's ("a/b/c" before "a/b.txt"
// and "a/b-2").
bool pathBefore(const char* a, const char* b) {
  for (;; ++a, ++b) {
    const unsigned ca = *a == '/' ? 1 : *a ? unsigned((unsigned char)*a) + 1 : 0;
    const unsigned cb = *b == '/' ? 1 : *b ? unsigned((unsigned char)*b) + 1 : 0;
    if (ca != cb || !ca) return ca < cb;
  }
}

}  // namespace

Sketch sketchOf(Source& contents) {
  Sketch s;
  Sha256 sha;
  std::vector<unsigned char> buffer(1 << 16);
  for (int64_t offset = 0;;) {
    const size_t n = contents.readAt(offset, buffer.data(), buffer.size());
    if (n == 0) break;
    sha.add(buffer.data(), n);
    offset += int64_t(n);
  }
  s.digest = sha.finish();
  s.read = true;
  return s;
}

std::vector<int> orderForRatio(const std::vector<const char*>& names, const std::vector<int64_t>& sizes,
                               const std::vector<Sketch>& sketches) {
  const size_t n = names.size();
  std::vector<int> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = int(i);
  // Names are unique in an archive; the index settles what is left.
  std::sort(order.begin(), order.end(), [&](int a, int b) {
    if (pathBefore(names[size_t(a)], names[size_t(b)])) return true;
    return !pathBefore(names[size_t(b)], names[size_t(a)]) && a < b;
  });
  // Then every copy moves up to the first file with the same contents.
  std::map<std::pair<int64_t, Digest>, size_t> first;
  std::vector<size_t> place(n), rank(n);
  for (size_t at = 0; at < n; ++at) {
    const size_t i = size_t(order[at]);
    rank[i] = at;
    place[i] = sketches[i].read && sizes[i] > 0 ? first.emplace(std::make_pair(sizes[i], sketches[i].digest), at).first->second
                                                : at;
  }
  std::sort(order.begin(), order.end(), [&](int a, int b) {
    return place[size_t(a)] != place[size_t(b)] ? place[size_t(a)] < place[size_t(b)] : rank[size_t(a)] < rank[size_t(b)];
  });
  return order;
}

}  // namespace vemrik
