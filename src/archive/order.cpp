// SPDX-License-Identifier: GPL-3.0-or-later
// The rule of the archive's file order and the kinds it groups by.
#include "archive/order.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <tuple>

namespace vemrik {
namespace {

bool textual(const unsigned char* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] < 32 && p[i] != '\t' && p[i] != '\n' && p[i] != '\r' && p[i] != '\f') return false;
  return true;
}

void setKind(char (&kind)[12], const char* s) {
  std::strncpy(kind, s, sizeof kind - 1);
  kind[sizeof kind - 1] = 0;
}

}  // namespace

void kindOf(const char* storedName, const unsigned char* head, size_t n, bool known, char (&kind)[12]) {
  const char* slash = std::strrchr(storedName, '/');
  const char* leaf = slash ? slash + 1 : storedName;
  const char* dot = std::strrchr(leaf, '.');
  if (dot && dot > leaf) {
    const size_t length = std::strlen(dot + 1);
    bool plain = length >= 1 && length <= 8;
    for (const char* c = dot + 1; plain && *c; ++c) plain = (*c >= '0' && *c <= '9') || ((*c | 32) >= 'a' && (*c | 32) <= 'z');
    if (plain) {
      // A leading dot sorts these before every kind told by the contents.
      kind[0] = '.';
      for (size_t i = 0; i <= length; ++i) {
        const char c = dot[1 + i];
        kind[1 + i] = c >= 'A' && c <= 'Z' ? char(c | 32) : c;
      }
      return;
    }
  }
  if (!known) return setKind(kind, "");
  if (n >= 4 && std::memcmp(head, "\x7f" "ELF", 4) == 0) return setKind(kind, "elf");
  if (n >= 2 && head[0] == 0x1f && head[1] == 0x8b) return setKind(kind, ".gz");
  if (n >= 2 && head[0] == '#' && head[1] == '!') return setKind(kind, "script");
  if (n == 0) return setKind(kind, "empty");
  setKind(kind, textual(head, n) ? "text" : "data");
}

std::vector<int> orderForRatio(const std::vector<const char*>& names, const std::vector<int64_t>& sizes,
                               const std::vector<Sketch>& sketches) {
  const size_t n = names.size();
  std::vector<int> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = int(i);
  // By kind, then by name; names are unique in an archive, the index
  // settles what is left.
  std::sort(order.begin(), order.end(), [&](int a, int b) {
    const int k = std::strcmp(sketches[size_t(a)].kind, sketches[size_t(b)].kind);
    if (k != 0) return k < 0;
    const int c = std::strcmp(names[size_t(a)], names[size_t(b)]);
    return c != 0 ? c < 0 : a < b;
  });
  // Then every copy moves up to the first file of its kind with the same
  // contents.
  std::map<std::tuple<std::string, int64_t, Digest>, size_t> first;
  std::vector<size_t> place(n);
  for (size_t at = 0; at < n; ++at) {
    const int i = order[at];
    const Sketch& s = sketches[size_t(i)];
    place[size_t(i)] = s.read && sizes[size_t(i)] > 0
                           ? first.emplace(std::make_tuple(std::string(s.kind), sizes[size_t(i)], s.digest), at).first->second
                           : at;
  }
  std::vector<size_t> rank(n);
  for (size_t at = 0; at < n; ++at) rank[size_t(order[at])] = at;
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
    return place[size_t(a)] != place[size_t(b)] ? place[size_t(a)] < place[size_t(b)] : rank[size_t(a)] < rank[size_t(b)];
  });
  return order;
}

}  // namespace vemrik
