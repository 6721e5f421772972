// SPDX-License-Identifier: GPL-3.0-or-later
// One coding run: the stream state, the predictor and the arithmetic coder of
// one archive's coded stream, and the per-bit loop that joins them: ask the
// predictor, code the bit, tell the stream and the predictor. Compression and
// extraction are two types, and levels 1-3 and 4-9 two predictor types, so the
// per-bit loop holds no mode or level test. A run holds one way of coding
// its bytes, chosen once (stored, the predictor alone, or, for compression,
// the models ahead on a thread of their own); a byte goes to it through one
// call, without a test of which it is.
//
// The predictor is made when the first byte is coded, which keeps the memory
// figure of a run what it has always been (the models' tables are counted
// from then on, after the first block's segmentation).
#pragma once

#include <memory>
#include <string>
#include <system_error>

#include "coder/arith.h"
#include "core/mixer_kernels.h"
#include "core/primitives.h"
#include "core/stream.h"
#include "core/levels.h"
#include "models/pipeline.h"
#include "models/predictor.h"
#include "models/resources.h"

namespace vemrik {

// The mixer kernel a run's options name: empty names the best this
// processor runs. Throws Error (usage) for a name this build or this
// processor has no kernel of.
inline const MixerKernel& mixerKernelNamed(const std::string& name) {
  if (name.empty()) return bestMixerKernel();
  if (const MixerKernel* k = findMixerKernel(name.c_str())) return *k;
  for (const char* known : {"scalar", "sse2", "avx2"})
    if (name == known)
      throw Error(ErrorKind::usage, "the " + name + " mixer kernel does not run on this processor or in this build");
  throw Error(ErrorKind::usage, "no mixer kernel is called \"" + name + "\" (the kernels are scalar, sse2, avx2 and avx512)");
}

class Engine {
 protected:
  MemoryAccount& mem;
  Events& events;
  Random rnd;
  const int level;
  const int threads;  // 2 or more: compression models ahead on a thread of its own
  const MixerKernel& kernel;
  // The stream is the modelling thread's, the rest the coding thread's:
  // lines of their own keep one thread's writes from stalling the other.
  alignas(64) History s;

  Resources resources() { return Resources{mem, rnd, level, events, kernel}; }

  // Way<Full>(args...) for the models of the run's level, Full at levels
  // 4-9: the one test of the level there is, made once.
  template <class Base, template <bool> class Way, class... Args>
  std::unique_ptr<Base> forLevel(Args&... args) {
    if (level > 3) return std::make_unique<Way<true>>(args...);
    return std::make_unique<Way<false>>(args...);
  }

 public:
  // Every mixer runs kernel k.
  Engine(MemoryAccount& account, Events& ev, int lvl, int threadCount, const MixerKernel& k)
      : mem(account),
        events(ev),
        level(lvl),
        threads(threadCount),
        kernel(k),
        s(account, levelSizes[size_t(lvl)].history) {}
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
};

// With more than one thread, compression models on a thread of its own
// ahead of the coding, and the coding thread settles at every block, at
// every progress report and at the end, so that what is printed, the memory
// account and the archive's size after each file are what one thread gives.
class Compressor : public Engine {
  // How the run codes a byte: one way, chosen at the first byte.
  struct Coding {
    virtual ~Coding() = default;
    virtual void put(int c) = 0;
    // Codes every byte put so far.
    virtual void settle() {}
  };
  // Level 0 stores the bytes.
  struct Stored final : Coding {
    ByteWriter& out;
    explicit Stored(ByteWriter& o) : out(o) {}
    void put(int c) override { out.put(c & 255); }
  };
  // The per-bit loop on one thread.
  template <bool Full>
  struct Alone final : Coding {
    Predictor<Full> p;
    ArithmeticEncoder& enc;
    History& s;
    Alone(const Resources& r, ArithmeticEncoder& e, History& st) : p(r), enc(e), s(st) {}
    void put(int c) override {
      for (int i = 7; i >= 0; --i) {
        const int bit = (c >> i) & 1;
        enc.code(bit, p.p());
        s.update(bit);
        p.update(s);
      }
    }
  };
  // The models ahead on a thread of their own.
  template <bool Full>
  struct Ahead final : Coding {
    Pipeline<Full, ArithmeticEncoder> p;
    Ahead(const Resources& r, ArithmeticEncoder& e, History& st) : p(r, e, st) {}
    void put(int c) override { p.put(c); }
    void settle() override { p.settle(); }
  };

  alignas(64) ByteWriter& archive;
  ArithmeticEncoder enc;
  std::unique_ptr<Coding> coding;

  // Makes the way of coding: the predictor, or the pipeline, is made when
  // the first byte comes.
  void start() {
    if (level == 0) {
      coding.reset(new Stored(archive));
      return;
    }
    const Resources r = resources();
    if (threads > 1) {
      try {
        coding = forLevel<Coding, Ahead>(r, enc, s);
        return;
      } catch (const std::system_error&) {
        // No thread to be had: code on this one alone.
      }
    }
    coding = forLevel<Coding, Alone>(r, enc, s);
  }

 public:
  Compressor(MemoryAccount& account, Events& ev, int lvl, int threadCount, const MixerKernel& k, ByteWriter& out)
      : Engine(account, ev, lvl, threadCount, k), archive(out), enc(out) {}

  void put(int c) {
    if (!coding) start();
    coding->put(c);
  }

  // Codes every byte put so far.
  void settle() {
    if (coding) coding->settle();
  }

  void flush() {
    settle();
    if (level > 0) enc.flush();
  }
};

class Decompressor : public Engine {
  // How the run decodes a byte: one way, chosen at the first byte.
  struct Decoding {
    virtual ~Decoding() = default;
    virtual int get() = 0;
  };
  struct Stored final : Decoding {
    ArchiveInput& in;
    explicit Stored(ArchiveInput& i) : in(i) {}
    int get() override { return in.get(); }
  };
  template <bool Full>
  struct Alone final : Decoding {
    Predictor<Full> p;
    ArithmeticDecoder& dec;
    History& s;
    Alone(const Resources& r, ArithmeticDecoder& d, History& st) : p(r), dec(d), s(st) {}
    int get() override {
      int c = 0;
      for (int i = 0; i < 8; ++i) {
        const int bit = dec.decode(p.p());
        s.update(bit);
        p.update(s);
        c += c + bit;
      }
      return c;
    }
  };

  ArchiveInput input;
  std::unique_ptr<ArithmeticDecoder> dec;
  std::unique_ptr<Decoding> decoding;

  // The predictor is made when the first byte is asked for.
  void start() {
    if (level == 0) {
      decoding.reset(new Stored(input));
      return;
    }
    const Resources r = resources();
    decoding = forLevel<Decoding, Alone>(r, *dec, s);
  }

 public:
  // At levels 1-9 a complete stream is read exactly 3 bytes past its end.
  // streamBytes is the stream's length where the archive says it, else -1.
  // Extraction models and codes on one thread.
  Decompressor(MemoryAccount& account, Events& ev, int lvl, const MixerKernel& k, ByteReader& in, long streamBytes)
      : Engine(account, ev, lvl, 1, k),
        input(in, lvl > 0 ? 3 : 0, streamBytes),
        dec(lvl > 0 ? new ArithmeticDecoder(input) : nullptr) {}

  // The next byte of the stream.
  int get() {
    if (!decoding) start();
    return decoding->get();
  }

  // Once every file is decoded: throws what the end of the stream says when
  // it is not right.
  void checkEnd(bool endKnown, const std::string& archiveName) {
    const int reads = input.readsPastEnd();
    const auto damaged = [&](const char* why) { throw Error(ErrorKind::damaged, archiveName + ": archive damaged: " + why); };
    if (level == 0 ? !input.atEnd() : reads < 3) damaged("data follows the end of the coded stream");
    if (level > 0 && reads > 3) {
      if (endKnown) damaged("the coded stream runs past its end");
      throw Error(ErrorKind::truncated, archiveName + ": archive is truncated");
    }
    if (level > 0 && !dec->settled()) damaged("the coded stream does not end with its last file");
  }
};

}  // namespace vemrik
