// One coding run: the stream state, the predictor and the arithmetic coder of
// one archive's coded stream, and the per-bit loop that joins them: ask the
// predictor, code the bit, tell the stream and the predictor. Compression and
// extraction are two types, and levels 1-3 and 4-9 two predictor types, so the
// per-bit loop holds no mode or level test.
//
// The predictor is made when the first byte is coded, which keeps the memory
// figure of a run what it has always been (the models' tables are counted
// from then on, after the first block's segmentation).
#pragma once

#include <cstdio>
#include <memory>

#include "coder/arith.h"
#include "core/primitives.h"
#include "core/stream.h"
#include "models/predictor.h"
#include "models/resources.h"

namespace vemrik {

class Engine {
 protected:
  MemoryAccount& mem;
  Events& events;
  Random rnd;
  const int level;
  History s;
  std::unique_ptr<Predictor<false>> light;  // levels 1-3
  std::unique_ptr<Predictor<true>> full;    // levels 4-9

  void createPredictor() {
    const Resources r{mem, rnd, level, events, modelThreads(), steadyTeam()};
    if (level > 3)
      full.reset(new Predictor<true>(r));
    else
      light.reset(new Predictor<false>(r));
  }

 public:
  // The history ring holds 2^(19 + level) bytes.
  Engine(MemoryAccount& account, Events& ev, int lvl)
      : mem(account), events(ev), level(lvl), s(account, 1 << (19 + lvl)) {}
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  int levelOf() const { return level; }
};

class Compressor : public Engine {
  std::FILE* archive;
  ArithmeticEncoder enc;

  template <class P>
  void codeByte(P& p, int c) {
    for (int i = 7; i >= 0; --i) {
      const int bit = (c >> i) & 1;
      enc.code(bit, p.p());
      s.update(bit);
      p.update(s);
    }
  }


 public:
  Compressor(MemoryAccount& account, Events& ev, int lvl, std::FILE* out)
      : Engine(account, ev, lvl), archive(out), enc(out) {}

  void put(int c) {
    if (level == 0) {
      putc_unlocked(c & 255, archive);
      return;
    }
    if (!full && !light) createPredictor();
    if (full)
      codeByte(*full, c);
    else
      codeByte(*light, c);
  }

  void flush() {
    if (level > 0) enc.flush();
  }
};

class Decompressor : public Engine {
  ArchiveInput input;
  std::unique_ptr<ArithmeticDecoder> dec;

  template <class P>
  int decodeByte(P& p) {
    int c = 0;
    for (int i = 0; i < 8; ++i) {
      const int bit = dec->decode(p.p());
      s.update(bit);
      p.update(s);
      c += c + bit;
    }
    return c;
  }

 public:
  // At levels 1-9 a complete stream is read exactly 3 bytes past its end.
  // streamBytes is the stream's length where the archive says it, else -1.
  Decompressor(MemoryAccount& account, Events& ev, int lvl, std::FILE* in, long streamBytes)
      : Engine(account, ev, lvl),
        input(in, lvl > 0 ? 3 : 0, streamBytes),
        dec(lvl > 0 ? new ArithmeticDecoder(input) : nullptr) {}

  // The next byte of the stream.
  int get() {
    if (level == 0) return input.get();
    if (!full && !light) createPredictor();
    return full ? decodeByte(*full) : decodeByte(*light);
  }

  // Once every file is decoded: what the end of the stream says, as the
  // reason it is not right, or null when it is.
  const char* endProblem(bool endKnown) {
    const int reads = input.readsPastEnd();
    if (level == 0 ? !input.atEnd() : reads < 3) return "archive damaged: data follows the end of the coded stream";
    if (level > 0 && reads > 3) return endKnown ? "archive damaged: the coded stream runs past its end" : "archive is truncated";
    if (level > 0 && !dec->settled()) return "archive damaged: the coded stream does not end with its last file";
    return nullptr;
  }
};

}  // namespace vemrik
