// SPDX-License-Identifier: GPL-3.0-or-later
// The dynamic Markov model: a graph of bit-level states that starts as an
// order-1 model over bytes and grows by cloning busy nodes. Each bit costs a
// walk of one edge and touches at most three 12-byte nodes; there is no search.
#pragma once

#include "core/mixer.h"
#include "core/primitives.h"
#include "core/statemap.h"
#include "core/stream.h"
#include "models/resources.h"

namespace vemrik {

// One node of the graph. Its bit history and both counts share one word so
// that a node is 12 bytes.
struct DMCNode {
  U32 next[2];  // the node that follows a 0, a 1
  U32 word;     // bits 0-7 state, 8-19 count0, 20-31 count1

  int state() const { return int(word & 0xff); }
  // Counts are in units of 1/256 of an observation.
  int count(int bit) const { return int(word >> (bit ? 20 : 8) & 0xfff); }
  void setState(int s) { word = (word & ~U32(0xff)) | U32(s); }
  void setCount(int bit, int n) {
    const int shift = bit ? 20 : 8;
    word = (word & ~(U32(0xfff) << shift)) | U32(n) << shift;
  }
};

// 4096 * (count1 + 5) / (count0 + count1 + 10), 5..4095 within the counts' range.
inline int dmcCountPrediction(const DMCNode& c) {
  return (c.count(1) * 4096 + 20480) / (c.count(0) + c.count(1) + 10);
}

class DmcGraph {
  Array<DMCNode> t;
  int top = 0;   // nodes in use; the next clone goes here
  int curr = 0;  // the current node
  // Cloning needs two observations of the edge taken and three more of the
  // target along other edges.
  static constexpr int threshold = 256;

  void build();

 public:
  // Nodes 0..65535 hold the initial graph, whose last edge points at node
  // 65536, so there must be more than 65536 nodes.
  DmcGraph(MemoryAccount& mem, int nodes) : t(mem, nodes) {}

  // Walks the edge of bit y out of the current node, first cloning its target
  // if the edge is busy, and rebuilding the graph at the first call (and at
  // the first call with bpos = 1 once it is full). Returns the new current node.
  const DMCNode& update(int y, int bpos);

  DMCNode& operator[](int i) { return t[i]; }
  int used() const { return top; }
  int current() const { return curr; }
};

// The graph and its map from the current node's bit history to a probability.
class DmcModel {
  DmcGraph g;
  StateMap sm;

 public:
  explicit DmcModel(const Resources& r) : g(r.mem, r.sizes().dmc), sm(r.mem) {}

  // Learns y, then adds two inputs to m (any sink with add()): the current
  // node's bit history through sm, then its counts.
  template <class Inputs>
  void mix(const Stream& s, Inputs& m) {
    const DMCNode& c = g.update(s.y, s.bpos);
    m.add(stretch(sm.p(s.y, c.state())));
    m.add(stretch(dmcCountPrediction(c)));
  }

  DmcGraph& graph() { return g; }
};

}  // namespace vemrik
