// SPDX-License-Identifier: GPL-3.0-or-later
// Compression on two threads. Compression knows every byte before it is
// coded, so a modelling thread can run the models over the bytes handed to
// it, as far ahead as its ring allows, recording for each bit the calls the
// models make on the main mixer: the inputs and the weight sets chosen. The
// thread that hands over the bytes replays those calls into the main mixer
// and codes the bit, in the one function that follows the models on one
// thread too (MixAndRefine::next). The models see exactly the stream they
// see on one thread and the mixer exactly the calls, so the archive is the
// same. At levels 4-9, where the models are most of the work, the coding
// thread also runs the context maps' second passes: a map's bit is recorded
// with the states and runs its first pass found, and the coding thread
// trains the map's adaptive maps and makes its inputs in their place, with
// the map's own StateInputs.
//
// What the models tell as they go (an image recognised) is held until the
// bytes handed over are all coded, and then told; the owner settles at every
// point where the order of what is printed, or of what the run's memory
// account sees, matters.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/contextmap.h"
#include "core/lockstep.h"
#include "core/mixer.h"
#include "core/primitives.h"
#include "core/stream.h"
#include "models/modelset.h"
#include "models/predictor.h"
#include "models/resources.h"

namespace vemrik {

// Where a context map left its bit's second pass to the coding thread:
// before input `at` of the bit, the pass of the map, over n contexts whose
// states and runs the record holds, at bit position bp of the partial byte
// cc after bit y.
struct PassNote {
  StateInputs* pass;
  U16 at, n;
  U8 bp, cc, y;
};

// What the models did for one bit, made after bit y: the stream's state for
// the refinement maps, the weight sets chosen, the inputs and, after them
// (from the first multiple of 8 bytes on), the notes of the context maps'
// second passes, the run counts and bytes of their contexts and their
// states. Records lie one after another in a ring of bytes, each as long as
// its contents need.
struct BitRecord {
  static constexpr int maxNotes = 64;    // context maps' bits in one bit
  static constexpr int maxStates = 256;  // contexts of them together
  static constexpr int tailBytes = 8 + 16 * maxNotes + 3 * maxStates;

  U8 y;
  U8 c0, c1, c2, c3;
  U8 sets;
  U16 n;
  U16 notes;
  U16 states;
  U16 cx[Mixer::maxSelected];
  U16 range[Mixer::maxSelected];
  short x[mainMixerInputs + tailBytes / 2];

  static constexpr U32 longest() { return U32(sizeof(BitRecord) + 7) & ~7u; }
  static U32 tailAt(int inputs) { return U32(offsetof(BitRecord, x) + 2 * inputs + 7) & ~7u; }
  U32 length() const { return U32(tailAt(n) + sizeof(PassNote) * notes + 3 * states + 7) & ~7u; }
  const PassNote* passNotes() const {
    return reinterpret_cast<const PassNote*>(reinterpret_cast<const U8*>(this) + tailAt(n));
  }
  const U16* runs() const { return reinterpret_cast<const U16*>(passNotes() + notes); }
  const U8* stateBytes() const { return reinterpret_cast<const U8*>(runs() + states); }
};
static_assert(sizeof(PassNote) == 16 && alignof(PassNote) == 8, "notes lie on 8-byte boundaries");
static_assert(mainMixerInputs % 8 == 0, "the main mixer holds exactly mainMixerInputs");

// Asks for the lines of bytes [from, from + n), to write them or to read
// them; the ring's lines move between the two threads' cores on every use.
template <int Write>
VEMRIK_PREFETCH void prefetchLines(const U8* from, U32 n) {
  for (U32 b = 0; b < n; b += 64) __builtin_prefetch(from + b, Write);
}

// The models' sink on the modelling thread: takes what the main mixer would
// take, with the same bound on the inputs it holds.
class BitRecorder {
 protected:
  BitRecord* r = nullptr;
  int held = 0;  // inputs the mixer will hold, the coding thread's included

 public:
  void start(BitRecord& record) {
    r = &record;
    r->n = 0;
    r->notes = 0;
    r->states = 0;
    r->sets = 0;
    held = 0;
  }
  void add(int x) {
    if (held < mainMixerInputs) {
      r->x[r->n++] = short(x);
      ++held;
    }
  }
  void add(const short* x, int n) {
    if (n > mainMixerInputs - held) n = mainMixerInputs - held;
    std::memcpy(r->x + r->n, x, size_t(n) * sizeof(short));
    r->n = U16(r->n + n);
    held += n;
  }
  short* room(int k) {
    if (k > mainMixerInputs - held) return nullptr;
    short* const at = r->x + r->n;
    r->n = U16(r->n + k);
    held += k;
    return at;
  }
  void set(int cx, int range) {
    if (r->sets == Mixer::maxSelected) return;
    r->cx[r->sets] = U16(cx);
    r->range[r->sets++] = U16(range);
  }
  void set(const int* cx, const int* range, int k) {
    for (int i = 0; i < k; ++i) set(cx[i], range[i]);
  }
  // Completes the record of the bit.
  void finish() {}
};

// A recorder that also takes the context maps' bits, so that their second
// passes (adaptive maps and inputs) are worked on the coding thread, in the
// maps' own StateInputs, which the modelling thread then never touches.
class PassRecorder : public BitRecorder {
  PassNote notes[BitRecord::maxNotes];
  U16 runs[BitRecord::maxStates];
  U8 states[BitRecord::maxStates];
  int noted = 0;
  int contexts = 0;

 public:
  // Notes bit for the coding thread; returns how many of its contexts have
  // a history for the coming bit.
  int note(const MapBit& bit) {
    const int n = bit.n;
    if (noted == BitRecord::maxNotes || contexts + n > BitRecord::maxStates)
      throw std::length_error("too many contexts to model on a thread of their own");
    notes[noted++] = PassNote{bit.pass, U16(r->n), U16(n), U8(bit.bp), U8(bit.cc), U8(bit.y)};
    std::memcpy(runs + contexts, bit.runs, size_t(n) * sizeof(U16));
    std::memcpy(states + contexts, bit.states, size_t(n));
    contexts += n;
    held = held + 6 * n < mainMixerInputs ? held + 6 * n : mainMixerInputs;
    int seen = 0;
    for (int i = 0; i < n; ++i) seen += bit.states[i] != 0;
    return seen;
  }
  void finish() {
    U8* at = reinterpret_cast<U8*>(r) + BitRecord::tailAt(r->n);
    std::memcpy(at, notes, sizeof(PassNote) * size_t(noted));
    at += sizeof(PassNote) * size_t(noted);
    std::memcpy(at, runs, sizeof(U16) * size_t(contexts));
    std::memcpy(at + sizeof(U16) * size_t(contexts), states, size_t(contexts));
    r->notes = U16(noted);
    r->states = U16(contexts);
    noted = contexts = 0;
  }
};

inline int takeInputs(PassRecorder& m, const MapBit& bit) { return m.note(bit); }
inline short* roomIn(BitRecorder& m, int k) { return m.room(k); }
inline short* roomIn(PassRecorder& m, int k) { return m.room(k); }

// Holds the models' remarks until the coding thread tells them.
class HeldNotes : public Events {
  std::vector<std::string> held;

 public:
  void note(const char* text) override { held.emplace_back(text); }
  void tell(Events& out) {
    for (const std::string& t : held) out.note(t.c_str());
    held.clear();
  }
};

template <bool Full, class Encoder>
class Pipeline {
  // The ring holds a few milliseconds of modelling at every level, so that
  // either thread can lose its core for a while without stopping the other.
  static constexpr U32 ringBytes = 1u << 21;
  static constexpr U32 byteRing = 4096;  // bytes handed over and not yet coded
  static constexpr U32 batch = 64;       // records published, and waited for, at once
  static constexpr U32 stopJump = 1u << 30;
  static constexpr U32 refineAhead = 3;  // records ahead whose refinement rows are asked for
  static constexpr U32 mixAhead = 2;     // and whose mixer weight rows
  static constexpr U32 linesAhead = 16;  // records ahead, about, whose lines are asked for

  // The coding thread's.
  Encoder& enc;
  Events& events;
  MixAndRefine mix;
  int pr = 2048;
  U64 put_ = 0;     // bytes handed over
  U64 coded = 0;    // bits coded
  U32 seen = 0;     // records known to be made
  U32 read = 0;     // ring offset of the next record to code
  U32 known = 0;    // records whose offsets are in at[]
  U32 knownEnd = 0; // and the offset after the last of them
  U32 at[4] = {};   // offsets of records coded .. known - 1
  U32 drowse = batch;  // records that fill about half the ring

  // The modelling thread's, on lines of its own: the coding thread writes
  // its counts above on every bit.
  alignas(64) HeldNotes notes;
  Stream& s;
  // At levels 1-3 the coding thread has about as much to do as the models
  // already, and keeps to the mixer.
  using Recorder = std::conditional_t<Full, PassRecorder, BitRecorder>;
  Recorder recorder;
  ModelSet<Full, Recorder> models;

  alignas(64) std::unique_ptr<U8[]> ring;
  std::unique_ptr<U8[]> bytes;
  alignas(64) Counter made_;      // records made
  alignas(64) Counter consumed_;  // ring offset up to which records are coded
  alignas(64) Counter given_;     // bytes handed over
  std::atomic<bool> stopping{false};
  std::atomic<bool> failed{false};
  std::exception_ptr failure;
  std::thread worker;

  BitRecord& recordAt(U32 offset) const { return *reinterpret_cast<BitRecord*>(&ring[offset & (ringBytes - 1)]); }

  static Resources modelling(const Resources& r, HeldNotes& notes) {
    return Resources{r.mem, r.rnd, r.level, notes, r.kernel};
  }

  // Every count is published in batches: each publication moves a line
  // between the two cores and waits for the stores before it.
  void model() {
    U32 taken = 0, made = 0, given = 0;
    U32 write = 0, consumed = 0;  // ring offsets
    try {
      for (;;) {
        if (taken == given) {
          made_.publish(made);
          given = given_.awaitAtLeast(taken + 1);
          if (stopping.load(std::memory_order_acquire)) return;
        }
        const int c = bytes[taken++ & (byteRing - 1)];
        for (int i = 7; i >= 0; --i) {
          if (write - consumed > ringBytes - BitRecord::longest()) {
            // The coder may be asleep for more records than the ring holds.
            made_.publish(made);
            made_.rouse();
            consumed = consumed_.awaitAtLeast(write + BitRecord::longest() - ringBytes, write - ringBytes / 2);
            made_.calm();
            if (stopping.load(std::memory_order_acquire)) return;
          }
          s.update((c >> i) & 1);
          BitRecord& r = recordAt(write);
          r.y = U8(s.y);
          r.c0 = U8(s.c0);
          r.c1 = U8(s.buf(1));
          r.c2 = U8(s.buf(2));
          r.c3 = U8(s.buf(3));
          recorder.start(r);
          models.mix(s);
          recorder.finish();
          const U32 length = r.length();
          write += length;
          prefetchLines<1>(&ring[(write + linesAhead * length) & (ringBytes - 1)], length);
          if ((++made & (batch - 1)) == 0) made_.publish(made);
        }
      }
    } catch (...) {
      failure = std::current_exception();
      failed.store(true, std::memory_order_release);
      made_.publish(made + stopJump);
    }
  }

  // The record's inputs into the mixer, with the context maps' bits taken
  // in their places as the maps would give them on one thread.
  static void addInputs(Mixer& mixer, const BitRecord& r) {
    if constexpr (Full) {
      const PassNote* const notes = r.passNotes();
      const U16* runs = r.runs();
      const U8* states = r.stateBytes();
      int done = 0;
      for (int k = 0; k < r.notes; ++k) {
        const PassNote& e = notes[k];
        mixer.add(r.x + done, e.at - done);
        done = e.at;
        takeInputs(mixer, MapBit{e.pass, states, runs, e.n, e.bp, e.cc, e.y});
        states += e.n;
        runs += e.n;
      }
      mixer.add(r.x + done, r.n - done);
    } else {
      mixer.add(r.x, r.n);
    }
  }

  // Codes the bits whose records are made; with wait, waits for some first.
  void codeMade(bool wait) {
    if (U32(coded) == seen) {
      seen = made_.load();
      if (U32(coded) == seen) {
        if (!wait) return;
        given_.publish(U32(put_));
        const U64 most = 8 * put_ - coded;
        seen = made_.awaitAtLeast(U32(coded + (most < batch ? most : batch)), U32(coded + (most < drowse ? most : drowse)));
      }
      if (failed.load(std::memory_order_acquire)) std::rethrow_exception(failure);
    }
    while (U32(coded) != seen) {
      // The offsets of the next few records are kept, so that the rows
      // they will use can be asked for a few bits before they are needed.
      while (known != seen && known - U32(coded) < 4) {
        at[known++ & 3] = knownEnd;
        knownEnd += recordAt(knownEnd).length();
      }
      const U32 ahead = known - U32(coded) - 1;
      if (ahead >= refineAhead) {
        const BitRecord& a = recordAt(at[(coded + refineAhead) & 3]);
        mix.refiner().prefetch(Refiner::Contexts(a.c0, a.c1, a.c2, a.c3));
      }
      if (ahead >= mixAhead) {
        const BitRecord& a = recordAt(at[(coded + mixAhead) & 3]);
        mix.mixer().prefetch(a.cx, a.range, a.sets, a.n);
      }
      const BitRecord& r = recordAt(read);
      const U32 length = r.length();
      if (U32(seen - U32(coded)) > linesAhead) prefetchLines<0>(&ring[(read + linesAhead * length) & (ringBytes - 1)], length);
      enc.code(r.y, pr);
      pr = mix.next(r.y, Refiner::Contexts(r.c0, r.c1, r.c2, r.c3), [&](Mixer& m) {
        addInputs(m, r);
        for (int k = 0; k < r.sets; ++k) m.set(r.cx[k], r.range[k]);
      });
      read += length;
      ++coded;
      if ((coded & (batch - 1)) == 0) {
        consumed_.publish(read);
        drowse = ringBytes / 2 / length;
      }
    }
  }

 public:
  // Starts the modelling thread over stream; r gives the models their
  // resources, and what they tell is held until settle().
  // Throws std::system_error when the thread cannot be started.
  Pipeline(const Resources& r, Encoder& encoder, Stream& stream)
      : enc(encoder),
        events(r.events),
        mix(r),
        s(stream),
        models(modelling(r, notes), recorder),
        ring(new U8[ringBytes + BitRecord::longest()]),
        bytes(new U8[byteRing]) {
    worker = std::thread([this] { model(); });
  }
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;
  ~Pipeline() {
    stopping.store(true, std::memory_order_release);
    given_.publish(U32(put_) + stopJump);
    consumed_.publish(read + stopJump);
    worker.join();
  }

  // Hands over the next byte, coding whatever is ready meanwhile.
  void put(int c) {
    while (put_ - coded / 8 >= byteRing) codeMade(true);
    bytes[U32(put_) & (byteRing - 1)] = U8(c);
    if ((++put_ & (batch / 8 - 1)) == 0) given_.publish(U32(put_));
    codeMade(false);
  }

  // Codes every byte handed over, and tells what the models said of them.
  void settle() {
    while (coded < 8 * put_) codeMade(true);
    notes.tell(events);
  }
};

}  // namespace vemrik
