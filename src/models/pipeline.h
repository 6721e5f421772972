// SPDX-License-Identifier: GPL-3.0-or-later
// Compression on two threads. Compression knows every byte before it is
// coded, so a modelling thread can run the models over the bytes handed to
// it, as far ahead as its ring allows, recording for each bit the calls the
// models make on the main mixer: the inputs and the weight sets chosen. The
// thread that hands over the bytes replays those calls into the main mixer,
// refines, and codes the bit. The models see exactly the stream they see on
// one thread and the mixer exactly the calls, so the archive is the same.
// At levels 4-9, where the models are most of the work, the coding thread
// also keeps the context maps' adaptive maps: a map records each context's
// state, and the coding thread trains the map's entry and makes the five
// inputs in their place.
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
#include "core/statemap.h"
#include "core/stream.h"
#include "models/modelset.h"
#include "models/predictor.h"
#include "models/resources.h"

namespace vemrik {

// Where a context map left the five inputs of a context's bit history to the
// coding thread: before input `at` of the bit, the state of context
// `context` of map `map`, whose adaptive map first learns bit `y`.
struct StateNote {
  U16 at;
  U8 map, context, state, y;
};

// What the models did for one bit, made after bit y: the stream's state for
// the refinement maps, the weight sets chosen, the inputs and, after them,
// the states whose inputs the coding thread makes. Records lie one after
// another in a ring of bytes, each as long as its contents need.
struct BitRecord {
  static constexpr int maxStates = 256;  // contexts of every map together

  U8 y;
  U8 c0, c1, c2, c3;
  U8 sets;
  U16 n;
  U16 states;
  U16 cx[Mixer::maxSelected];
  U16 range[Mixer::maxSelected];
  short x[mainMixerInputs + 3 * maxStates];

  static constexpr U32 longest() { return U32(sizeof(BitRecord) + 7) & ~7u; }
  U32 length() const { return U32(offsetof(BitRecord, x) + 2 * n + sizeof(StateNote) * states + 7) & ~7u; }
  const StateNote* stateNotes() const { return reinterpret_cast<const StateNote*>(x + n); }
};
static_assert(sizeof(StateNote) == 6 && alignof(StateNote) == 2, "notes follow the inputs");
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
  // The mixer trains and mixes on the other thread.
  void update(int) {}
  int p() { return 0; }
};

// The adaptive maps of one context map's bit histories, on the coding thread.
struct StateShadow {
  std::vector<U32> table;    // 256 entries per context, as the map keeps them
  std::vector<U32> trained;  // per context, the entry that learns the next bit

  explicit StateShadow(int contexts)
      : table(size_t(256 * contexts), ContextMap::freshEntry), trained(size_t(contexts)) {
    for (int i = 0; i < contexts; ++i) trained[size_t(i)] = U32(256 * i);
  }
};

// A recorder that also takes the states of the context maps' bit histories,
// so that their adaptive maps and inputs are worked on the coding thread.
// A map enrols on its first bit; its shadow is made then, on the modelling
// thread, and used only on the coding thread after the record of that bit.
class StateRecorder : public BitRecorder {
 public:
  static constexpr int maxMaps = 64;

 private:
  std::unique_ptr<StateShadow> shadows[maxMaps];
  int maps = 0;
  int enrolled = 0;  // contexts of the maps enrolled
  StateNote notes[BitRecord::maxStates];
  int noted = 0;

 public:
  int enroll(int contexts) {
    if (maps == maxMaps || enrolled + contexts > BitRecord::maxStates)
      throw std::length_error("too many contexts to model on a thread of their own");
    shadows[maps].reset(new StateShadow(contexts));
    enrolled += contexts;
    return maps++;
  }
  void state(int map, int context, int s, int y) {
    if (noted == BitRecord::maxStates) throw std::length_error("a context map ran twice in one bit");
    notes[noted++] = StateNote{U16(r->n), U8(map), U8(context), U8(s), U8(y)};
    held = held + 5 < mainMixerInputs ? held + 5 : mainMixerInputs;
  }
  void finish() {
    std::memcpy(r->x + r->n, notes, size_t(noted) * sizeof(StateNote));
    r->states = U16(noted);
    noted = 0;
  }
  StateShadow& shadow(int map) { return *shadows[map]; }
};

template <>
struct TakesStates<StateRecorder> : std::true_type {};

inline short* roomIn(BitRecorder& m, int k) { return m.room(k); }
inline short* roomIn(StateRecorder& m, int k) { return m.room(k); }

template <>
inline BitRecorder mainSink<BitRecorder>(const Resources&) {
  return BitRecorder();
}
template <>
inline StateRecorder mainSink<StateRecorder>(const Resources&) {
  return StateRecorder();
}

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
  Refiner refiner;
  Mixer mixer;
  int pr = 2048;
  U64 put_ = 0;     // bytes handed over
  U64 coded = 0;    // bits coded
  U32 seen = 0;     // records known to be made
  U32 read = 0;     // ring offset of the next record to code
  U32 known = 0;    // records whose offsets are in at[]
  U32 knownEnd = 0; // and the offset after the last of them
  U32 at[4] = {};   // offsets of records coded .. known - 1
  U32 drowse = batch;  // records that fill about half the ring
  StateShadow* shadows[StateRecorder::maxMaps] = {};  // as the recorder made them

  // The modelling thread's, on lines of its own: the coding thread writes
  // its counts above on every bit.
  alignas(64) HeldNotes notes;
  Stream& s;
  // At levels 1-3 the coding thread has about as much to do as the models
  // already, and keeps to the mixer.
  using Recorder = std::conditional_t<Full, StateRecorder, BitRecorder>;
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
          models.sink().start(r);
          models.p(s);
          models.sink().finish();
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

  // The record's inputs into the mixer, with those of the states it holds
  // made in their places.
  void addInputs(const BitRecord& r) {
    if constexpr (Full) {
      const StateNote* const notes = r.stateNotes();
      short* const room = roomIn(mixer, r.n + 5 * r.states);
      InputRoom out{room};
      int done = 0;
      for (int k = 0; k < r.states; ++k) {
        const StateNote& e = notes[k];
        StateShadow*& m = shadows[e.map];
        if (!m) m = &models.sink().shadow(e.map);
        U32* const table = m->table.data();
        U32& trained = m->trained[e.context];
        trainEntry(table[trained], e.y, 1023);
        trained = U32(256 * e.context + e.state);
        if (room) {
          for (; done < e.at; ++done) out.add(r.x[done]);
          addStateInputs(out, table[trained], e.state);
        } else {
          mixer.add(r.x + done, e.at - done);
          done = e.at;
          addStateInputs(mixer, table[trained], e.state);
        }
      }
      if (room)
        std::memcpy(out.at, r.x + done, size_t(r.n - done) * sizeof(short));
      else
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
        refiner.prefetch(Refiner::Contexts(a.c0, a.c1, a.c2, a.c3));
      }
      if (ahead >= mixAhead) {
        const BitRecord& a = recordAt(at[(coded + mixAhead) & 3]);
        mixer.prefetch(a.cx, a.range, a.sets, a.n);
      }
      const BitRecord& r = recordAt(read);
      const U32 length = r.length();
      if (U32(seen - U32(coded)) > linesAhead) prefetchLines<0>(&ring[(read + linesAhead * length) & (ringBytes - 1)], length);
      enc.code(r.y, pr);
      const Refiner::Contexts x(r.c0, r.c1, r.c2, r.c3);
      refiner.prefetch(x);
      mixer.update(r.y);
      addInputs(r);
      for (int k = 0; k < r.sets; ++k) mixer.set(r.cx[k], r.range[k]);
      pr = refiner.refine(r.y, mixer.p(), x);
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
        refiner(r.mem),
        mixer(mainSink<Mixer>(r)),
        s(stream),
        models(modelling(r, notes)),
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
