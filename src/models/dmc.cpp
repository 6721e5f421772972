// SPDX-License-Identifier: GPL-3.0-or-later
// The graph walk of the dynamic Markov model. The successors of the new current node are
// prefetched, since the next bit reads one of them to decide on a clone.
#include "models/dmc.h"

namespace vemrik {

void DmcGraph::build() {
  for (int j = 0; j < 256; ++j) {
    for (int i = 0; i < 256; ++i) {
      DMCNode& n = t[256 * j + i];
      if (i < 127) {
        n.next[0] = U32(256 * j + 2 * i + 1);
        n.next[1] = U32(256 * j + 2 * i + 2);
      } else {
        n.next[0] = U32(256 * (i - 127));
        n.next[1] = U32(256 * (i + 1));
      }
      n.setCount(0, 128);
      n.setCount(1, 128);
    }
  }
  top = 65536;
  curr = 0;
}

const DMCNode& DmcGraph::update(int y, int bpos) {
  const int nodes = t.size();
  if (top > 0 && top < nodes) {
    const int x = int(t[curr].next[y]);
    const int n = t[curr].count(y);
    const int s = t[x].count(0) + t[x].count(1);
    if (n >= 2 * threshold && s - n >= 3 * threshold) {
      const int r = n * 4096 / s;
      DMCNode& clone = t[top];
      DMCNode& target = t[x];
      for (int b = 0; b < 2; ++b) {
        const int share = target.count(b) * r >> 12;
        clone.setCount(b, share);
        target.setCount(b, target.count(b) - share);
        clone.next[b] = target.next[b];
      }
      clone.setState(target.state());
      t[curr].next[y] = U32(top);
      ++top;
    }
  }
  if (top == nodes && bpos == 1) top = 0;
  if (top == 0) build();

  DMCNode& c = t[curr];
  if (c.count(y) <= 3799) c.setCount(y, c.count(y) + 256);
  c.setState(State_table[c.state()][y]);
  curr = int(c.next[y]);

  const DMCNode& d = t[curr];
  __builtin_prefetch(&t[int(d.next[0])]);
  __builtin_prefetch(&t[int(d.next[1])]);
  return d;
}

}  // namespace vemrik
