// A team of threads that model one bit together with the coding thread. The
// coding thread fills in the news of a bit (what every member needs to know
// of it, in the very cache line that releases it), releases every member,
// runs its own share, and waits until all have run theirs; members wait for
// the next bit by spinning briefly and then sleeping. Work::runGroup(g, news)
// runs share g (0 is the coding thread's own) of the bit released.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "core/lockstep.h"
#include "core/primitives.h"

namespace vemrik {

// Keeps a team only while it pays: the bits are timed in chunks, with the
// team and with the coding thread alone, now and then both again, and the
// faster way is taken. A team that keeps losing is timed again ever more
// rarely. On a machine with no free cores the team loses and the coding
// thread goes on alone at its own speed; which way a bit goes never changes
// what is coded.
class Pace {
  using Clock = std::chrono::steady_clock;
  static constexpr int chunkBits = 512;
  static constexpr int firstProbe = 64;   // chunks between two timings of the slower way
  static constexpr int lastProbe = 4096;  // the most, after the team has lost again and again
  bool steady;
  bool team_;  // alone first: a team that stalls is then given up on at once
  int left = chunkBits;
  int sinceProbe = 0;
  int probeEvery = firstProbe;
  double perBit[2] = {0, 0};  // seconds per bit alone, with the team; 0 until timed
  Clock::time_point start = Clock::now();

  void finish(int bits) {
    const Clock::time_point now = Clock::now();
    perBit[team_] = std::chrono::duration<double>(now - start).count() / bits;
    const bool teamWins = perBit[1] < perBit[0];
    if (team_ && perBit[0] > 0) probeEvery = teamWins ? firstProbe : std::min(2 * probeEvery, lastProbe);
    if (perBit[!team_] == 0 || ++sinceProbe >= probeEvery) {
      team_ = !team_;
      sinceProbe = 0;
    } else {
      team_ = teamWins;
    }
    left = chunkBits;
    start = Clock::now();
  }

 public:
  // With steady, the team runs every bit.
  explicit Pace(bool always) : steady(always), team_(always) {}

  bool team() const { return team_; }

  // After each shared bit.
  void tick() {
    if (steady) return;
    --left;
    // A team that stalls (its threads find no core) is given up on early.
    if (team_ && perBit[0] > 0 && (left & 3) == 0 && left > 0) {
      const int bits = chunkBits - left;
      if (std::chrono::duration<double>(Clock::now() - start).count() > 2 * perBit[0] * bits) {
        finish(bits);
        return;
      }
    }
    if (left == 0) finish(chunkBits);
  }
};

template <class Work, class News>
class Crew {
  struct alignas(64) GoLine {
    Signal signal;
    News news;
  };
  static_assert(sizeof(GoLine) == 64, "the news of a bit fits the line that releases it");
  struct alignas(64) DoneLine {
    Signal signal;
  };

  Work& work;
  GoLine go;
  std::unique_ptr<DoneLine[]> done;
  std::vector<std::thread> members;
  std::atomic<bool> stopping{false};
  U32 round = 0;

  void serve(int g) {
    U32 seen = 0;
    for (;;) {
      seen = go.signal.awaitChange(seen);
      if (stopping.load(std::memory_order_acquire)) return;
      work.runGroup(g, go.news);
      done[g - 1].signal.publish(seen);
    }
  }

  void stop() {
    stopping.store(true, std::memory_order_release);
    go.signal.publish(++round);
    for (std::thread& t : members) t.join();
    members.clear();
  }

 public:
  // groups shares, of which groups - 1 get a thread each. Throws
  // std::system_error when a thread cannot be started.
  Crew(Work& w, int groups) : work(w), done(new DoneLine[size_t(groups - 1)]) {
    try {
      for (int g = 1; g < groups; ++g) members.emplace_back([this, g] { serve(g); });
    } catch (...) {
      stop();
      throw;
    }
  }
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;
  ~Crew() { stop(); }

  // The news of the next bit; the coding thread writes it before runBit().
  News& news() { return go.news; }

  // Runs one bit: every share, group 0 on this thread.
  void runBit() {
    go.signal.publish(++round);
    work.runGroup(0, go.news);
    for (size_t g = 0; g < members.size(); ++g) done[g].signal.await(round);
  }
};

}  // namespace vemrik
