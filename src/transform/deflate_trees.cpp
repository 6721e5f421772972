// SPDX-License-Identifier: GPL-3.0-or-later
// zlib's block coding rebuilt from what it writes: the tree builder, the
// code-length runs and the block-type rule. Ties decide lengths, so the heap
// order and the tie rule below are what measurement showed, not a free choice.
#include "transform/deflate_trees.h"

#include <algorithm>
#include <array>

namespace vemrik::deflate {

namespace {

// Works out how zlib would code a block of tokens. planBlock counts symbol frequencies, has
// buildLengths make the literal and distance code lengths, and passes both through codeLengthRuns
// into one run list, whose symbols buildLengths then codes in turn. The bit costs gathered on the
// way decide the block type. The order matters, as each stage reads what the one before left in
// the header.
constexpr int maxNodes = 2 * 288 + 1;

// A binary heap of nodes ordered by frequency, then depth.
class NodeHeap {
 public:
  NodeHeap(const uint32_t* freq, const uint8_t* depth) : freq_(freq), depth_(depth) {}
  // A full tie counts as smaller. So siftDown takes the right child of two equal ones and stops a
  // node above a child equal to it, and that order reaches the final lengths.
  bool smaller(int a, int b) const {
    return freq_[a] < freq_[b] || (freq_[a] == freq_[b] && depth_[a] <= depth_[b]);
  }
  void siftDown(int k) {
    int v = heap_[k];
    for (int j = k << 1; j <= size_; j <<= 1) {
      if (j < size_ && smaller(heap_[j + 1], heap_[j])) j++;
      if (smaller(v, heap_[j])) break;
      heap_[k] = heap_[j];
      k = j;
    }
    heap_[k] = v;
  }
  // Does not sift: the heap order holds only once heapify has run.
  void push(int node) { heap_[++size_] = node; }
  void heapify() {
    for (int k = size_ / 2; k >= 1; k--) siftDown(k);
  }
  int pop() {
    int top = heap_[1];
    heap_[1] = heap_[size_--];
    siftDown(1);
    return top;
  }
  int top() const { return heap_[1]; }
  void replaceTop(int node) {
    heap_[1] = node;
    siftDown(1);
  }
  int size() const { return size_; }

 private:
  const uint32_t* freq_;
  const uint8_t* depth_;
  std::array<int, maxNodes + 1> heap_{};
  int size_ = 0;
};

}  // namespace

int buildLengths(const uint32_t* freqIn, int n, int maxBits, const uint8_t* extra, const uint8_t* fixedLengths,
                 uint8_t* lengths, TreeCost& cost) {
  std::array<uint32_t, maxNodes> freq{};
  std::array<uint8_t, maxNodes> depth{};
  std::array<int, maxNodes> parent{};
  std::copy(freqIn, freqIn + n, freq.begin());
  NodeHeap heap(freq.data(), depth.data());
  int maxCode = -1;
  for (int i = 0; i < n; i++) {
    lengths[i] = 0;
    if (freq[i]) heap.push(maxCode = i);
  }
  // Fewer than two symbols: symbols of frequency one are added, as if seen.
  while (heap.size() < 2) {
    // With no symbols this adds 0 and 1; with only symbol 5 it adds 0, with only symbol 1 it adds
    // 2. The cost taken off here cancels what the length pass below charges for the added symbol.
    int node = maxCode < 2 ? ++maxCode : 0;
    freq[node] = 1;
    heap.push(node);
    cost.bits--;
    if (fixedLengths) cost.fixedBits -= fixedLengths[node];
  }
  heap.heapify();
  // Merge order, from the root down: the nodes as they leave the heap.
  std::array<int, maxNodes> order{};
  int orderSize = 0, next = n;
  do {
    // b stays on top and is overwritten by the merged node, which saves a sift. Merged nodes are
    // numbered from n, so node >= n marks an internal one below.
    int a = heap.pop(), b = heap.top();
    order[orderSize++] = a;
    order[orderSize++] = b;
    freq[next] = freq[a] + freq[b];
    depth[next] = uint8_t(std::max(depth[a], depth[b]) + 1);
    parent[a] = parent[b] = next;
    heap.replaceTop(next++);
  } while (heap.size() >= 2);
  order[orderSize++] = heap.top();
  // Depths from the root; leaves past maxBits are counted as overflow.
  std::array<int, maxNodes> nodeLen{};
  int count[16] = {}, overflow = 0;
  // A parent is merged after its children, so going backwards its length is known first; the root
  // keeps length 0.
  for (int h = orderSize - 2; h >= 0; h--) {
    int node = order[h];
    int bits = nodeLen[parent[node]] + 1;
    if (bits > maxBits) {
      bits = maxBits;
      // Counted before the leaf test, so clipped internal nodes count as well.
      overflow++;
    }
    nodeLen[node] = bits;
    if (node >= n) continue;
    count[bits]++;
    int xbits = extra ? extra[node] : 0;
    cost.bits += int64_t(freq[node]) * (bits + xbits);
    if (fixedLengths) cost.fixedBits += int64_t(freq[node]) * (fixedLengths[node] + xbits);
    lengths[node] = uint8_t(bits);
  }
  if (overflow == 0) return maxCode;
  // Each step moves a leaf down from the deepest level with room, making a
  // place at maxBits for two of the overflowed ones.
  do {
    int bits = maxBits - 1;
    while (count[bits] == 0) bits--;
    // The number of leaves stays the same. With maxBits 7 and the deepest leaf above it at 5, one
    // leaf leaves 5, two arrive at 6 and one leaves 7.
    count[bits]--;
    count[bits + 1] += 2;
    count[maxBits]--;
    overflow -= 2;
  } while (overflow > 0);
  // Lengths handed out again, the least frequent leaves (latest merged,
  // in merge order) getting the longest.
  int h = 0;
  for (int bits = maxBits; bits != 0; bits--) {
    for (int k = count[bits]; k != 0;) {
      int node = order[h++];
      if (node >= n) continue;
      if (lengths[node] != bits) {
        // Only the change is added, as extra bits do not depend on the code length. The 64-bit
        // cast keeps a shortened code's difference negative.
        cost.bits += (int64_t(bits) - lengths[node]) * freq[node];
        lengths[node] = uint8_t(bits);
      }
      k--;
    }
  }
  return maxCode;
}

// Appends to runs, starting without a previous length. Ten lengths of 8 become a plain 8, a repeat
// of six (16 with extra 3) and a repeat of three (16 with extra 0).
void codeLengthRuns(const uint8_t* lengths, int maxCode, std::vector<DynamicHeader::Run>& runs) {
  int prev = -1, next = lengths[0], count = 0;
  int maxCount = next == 0 ? 138 : 7, minCount = next == 0 ? 3 : 4;
  for (int i = 0; i <= maxCode; i++) {
    int cur = next;
    next = i < maxCode ? lengths[i + 1] : -1;
    if (++count < maxCount && cur == next) continue;
    if (count < minCount) {
      for (int k = 0; k < count; k++) runs.push_back({uint8_t(cur), 0});
    } else if (cur != 0) {
      // Symbol 16 repeats the length before it, so a new length is first sent once by itself; that
      // is why its limit is 7 and not 6.
      if (cur != prev) {
        runs.push_back({uint8_t(cur), 0});
        count--;
      }
      runs.push_back({16, uint8_t(count - 3)});
    } else if (count <= 10) {
      runs.push_back({17, uint8_t(count - 3)});
    } else {
      runs.push_back({18, uint8_t(count - 11)});
    }
    count = 0;
    prev = cur;
    if (next == 0) {
      maxCount = 138;
      minCount = 3;
    } else if (cur == next) {
      maxCount = 6;
      minCount = 3;
    } else {
      maxCount = 7;
      minCount = 4;
    }
  }
}

namespace {

std::array<uint8_t, 288> makeLengthExtra() {
  std::array<uint8_t, 288> a{};
  for (int i = 0; i < 29; i++) a[257 + i] = lengthCodes[i].extra;
  return a;
}

std::array<uint8_t, 32> makeDistanceExtra() {
  std::array<uint8_t, 32> a{};
  for (int i = 0; i < 30; i++) a[i] = distanceCodes[i].extra;
  return a;
}

const std::array<uint8_t, 288> litExtra = makeLengthExtra();
const std::array<uint8_t, 32> distExtra = makeDistanceExtra();
const std::array<uint8_t, 19> clExtra = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 7};

}  // namespace

BlockPlan planBlock(const Token* tokens, size_t n, size_t storedLen, bool storedOk, bool fixedOnly) {
  uint32_t litFreq[288] = {}, distFreq[32] = {};
  for (size_t i = 0; i < n; i++) {
    const Token& t = tokens[i];
    if (t.isLiteral()) {
      // A literal token holds its byte in distance.
      litFreq[t.distance]++;
    } else {
      litFreq[257 + lengthCode(t.length)]++;
      distFreq[distanceCode(t.distance)]++;
    }
  }
  // The end-of-block symbol occurs once per block and needs a code even in an empty one, so hlit
  // is at least 257.
  litFreq[256] = 1;
  BlockPlan plan;
  DynamicHeader& h = plan.header;
  TreeCost lit, dist, cl;
  int litMax = buildLengths(litFreq, 286, 15, litExtra.data(), fixedLitLengths.data(), h.litLengths.data(), lit);
  int distMax = buildLengths(distFreq, 30, 15, distExtra.data(), fixedDistLengths.data(), h.distLengths.data(), dist);
  codeLengthRuns(h.litLengths.data(), litMax, h.runs);
  // A separate call, so no run crosses from the literal lengths into the distance lengths.
  codeLengthRuns(h.distLengths.data(), distMax, h.runs);
  uint32_t clFreq[19] = {};
  for (const DynamicHeader::Run& r : h.runs) clFreq[r.symbol]++;
  buildLengths(clFreq, 19, 7, clExtra.data(), nullptr, h.clLengths.data(), cl);
  int last = 18;
  while (last >= 4 && h.clLengths[codeLengthOrder[last]] == 0) last--;
  h.hlit = litMax + 1;
  h.hdist = distMax + 1;
  h.hclen = last + 1;
  int64_t dynamicBits = lit.bits + dist.bits + cl.bits + 3 * (last + 1) + 5 + 5 + 4;
  int64_t fixedBits = lit.fixedBits + dist.fixedBits;
  // Adds the three block-type bits and rounds up to bytes: 13 bits of coding make 16 with them,
  // thus 2 bytes.
  int64_t dynamicBytes = (dynamicBits + 3 + 7) >> 3, fixedBytes = (fixedBits + 3 + 7) >> 3;
  int64_t best = fixedOnly || fixedBytes <= dynamicBytes ? fixedBytes : dynamicBytes;
  // Stored wins a tie, its 4 bytes being the length and its complement: 100 bytes are stored once
  // the best coding takes 104. Between fixed and dynamic, equal byte counts give fixed.
  if (storedOk && int64_t(storedLen) + 4 <= best)
    plan.type = BlockType::stored;
  else
    plan.type = best == fixedBytes ? BlockType::fixed : BlockType::dynamic;
  return plan;
}

}  // namespace vemrik::deflate
