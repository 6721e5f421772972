// SPDX-License-Identifier: GPL-3.0-or-later
// The deflate writer: blocks, headers and tokens to bits, exactly as the
// structure says, padding included.
#include "transform/deflate_write.h"

namespace vemrik::deflate {

// Turns a stream's structure back into bits through one BitWriter, whose bit position carries over
// from block to block. write calls writeBlock for each block, which puts the type bits and then
// either the stored bytes or, by way of writeTokens, the coded tokens, with writeHeader first for
// a dynamic block. Output goes out as it is made, so after a false return the bytes written so far
// remain in out.
void writeHeader(const DynamicHeader& h, BitWriter& w) {
  w.put(uint32_t(h.hlit - 257), 5);
  w.put(uint32_t(h.hdist - 1), 5);
  w.put(uint32_t(h.hclen - 4), 4);
  for (int i = 0; i < h.hclen; i++) w.put(h.clLengths[codeLengthOrder[i]], 3);
  uint16_t codes[19];
  canonicalCodes(h.clLengths.data(), 19, codes);
  for (const DynamicHeader::Run& r : h.runs) {
    w.put(codes[r.symbol], h.clLengths[r.symbol]);
    if (r.symbol >= 16) w.put(r.extra, repeatCodes[r.symbol - 16].extra);
  }
}

namespace {

bool writeTokens(const Token* tokens, const Block& b, const uint8_t* litLengths, const uint8_t* distLengths,
                 BitWriter& w) {
  uint16_t lit[288], dist[32];
  canonicalCodes(litLengths, 288, lit);
  canonicalCodes(distLengths, 32, dist);
  for (size_t i = b.tokenBegin; i < b.tokenEnd; i++) {
    const Token& t = tokens[i];
    if (t.isLiteral()) {
      // Length 0 means the symbol has no code in this block.
      if (!litLengths[t.distance]) return false;
      w.put(lit[t.distance], litLengths[t.distance]);
      continue;
    }
    int lc = lengthCode(t.length), dc = distanceCode(t.distance);
    if (!litLengths[257 + lc] || !distLengths[dc]) return false;
    w.put(lit[257 + lc], litLengths[257 + lc]);
    w.put(uint32_t(t.length - lengthCodes[lc].base), lengthCodes[lc].extra);
    w.put(dist[dc], distLengths[dc]);
    w.put(uint32_t(t.distance - distanceCodes[dc].base), distanceCodes[dc].extra);
  }
  // The end-of-block code closes the token list, so a block without one cannot be written.
  if (!litLengths[256]) return false;
  w.put(lit[256], litLengths[256]);
  return true;
}

}  // namespace

bool writeBlock(const Block& b, const Token* tokens, Bytes data, BitWriter& w) {
  w.put(uint32_t(b.final) | uint32_t(b.type) << 1, 3);
  switch (b.type) {
    case BlockType::stored: {
      size_t len = b.dataEnd - b.dataBegin;
      if (len > 0xFFFF || b.dataEnd > data.size) return false;
      // The three type bits are already counted here: on a block that began at a byte boundary,
      // five padding bits follow.
      w.put(b.padValue, w.toByte());
      w.put(uint32_t(len), 16);
      w.put(uint32_t(len ^ 0xFFFF), 16);
      for (size_t i = b.dataBegin; i < b.dataEnd; i++) w.put(data.data[i], 8);
      return true;
    }
    case BlockType::fixed:
      return writeTokens(tokens, b, fixedLitLengths.data(), fixedDistLengths.data(), w);
    case BlockType::dynamic:
      writeHeader(b.header, w);
      return writeTokens(tokens, b, b.header.litLengths.data(), b.header.distLengths.data(), w);
  }
  return false;
}

bool write(const Stream& s, std::vector<uint8_t>& out) {
  BitWriter w(out);
  for (const Block& b : s.blocks)
    if (!writeBlock(b, s.tokens.data(), {s.data.data(), s.data.size()}, w)) return false;
  // Pushes out the last partial byte, which would otherwise stay in the writer's buffer; at a byte
  // boundary it adds nothing.
  w.put(s.tailValue, w.toByte());
  return true;
}

}  // namespace vemrik::deflate
