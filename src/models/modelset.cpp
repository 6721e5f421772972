// The weight-set contexts of the general branch, and how its units are
// shared out among threads.
#include "models/modelset.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace vemrik {

void generalSetContexts(int cx[7], int cc, int bp, U32 last4, int n, int lm, bool exe) {
  const int c1 = int(last4 & 255), c2 = int(last4 >> 8 & 255), c3 = int(last4 >> 16 & 255);
  const int o = n > 2 ? n - 2 : 0;
  cx[0] = c1 + 8;
  cx[1] = cc;
  cx[2] = o + 8 * (c1 >> 5) + 64 * (c1 == c2) + 128 * exe;
  cx[3] = c2;
  cx[4] = c3;
  cx[5] = lm;
  if (bp == 0) {
    cx[6] = (c1 & 0xf0) + 4 * (c2 >> 6) + 2 * int(last4 >> 31) + (c3 >> 7);
  } else {
    // The first two bits of the current byte; at bit 1 the top bit of c3
    // fills the second.
    const int h = (cc << (8 - bp)) + (bp == 1 ? c3 >> 1 : 0);
    cx[6] = (h & 0xc0) + 256 * (bp < 5 ? bp : 5) + 8 * (c2 >> 5) + (c1 >> 5);
  }
}

namespace {

// Rough cost of each unit per bit, in contexts looked up and mixed; the
// coding thread's share starts with the mixer's training.
constexpr int unitCost[unitCount] = {14, 2, 2, 2, 40, 4, 2, 14, 22, 7, 5, 6};
constexpr int mixerCost = 6;
constexpr int minOwnCost = 4;

}  // namespace

int planGroups(int units, int groups, std::vector<std::vector<int>>& plan) {
  plan.assign(size_t(std::max(1, std::min(groups, units))), {});
  std::vector<int> load(plan.size(), 0);
  std::vector<int> order(static_cast<size_t>(units));
  load[0] = mixerCost;
  for (int u = 0; u < units; ++u) order[size_t(u)] = u;
  std::stable_sort(order.begin(), order.end(), [](int a, int b) { return unitCost[a] > unitCost[b]; });
  for (int u : order) {
    // A unit too cheap to be worth a thread of its own joins a busy one.
    size_t g = 0;
    for (size_t k = 1; k < plan.size(); ++k) {
      const bool open = !plan[k].empty() || unitCost[u] >= minOwnCost;
      if (open && load[k] < load[g]) g = k;
    }
    plan[g].push_back(u);
    load[g] += unitCost[u];
  }
  plan.erase(std::remove_if(plan.begin() + 1, plan.end(), [](const std::vector<int>& p) { return p.empty(); }),
             plan.end());
  for (std::vector<int>& p : plan) std::sort(p.begin(), p.end());
  return int(plan.size());
}

int usableProcessors() {
  // The processors this process may run on, which a CPU set or taskset
  // can make fewer than those online.
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  return int(sysconf(_SC_NPROCESSORS_ONLN));
}

bool steadyTeam() {
  const char* v = std::getenv("VEMRIK_TEAM");
  return v && std::strcmp(v, "steady") == 0;
}

int modelThreads() {
  long n = 0;
  const char* v = std::getenv("VEMRIK_THREADS");
  if (v && *v >= '0' && *v <= '9') {
    char* end = nullptr;
    n = std::strtol(v, &end, 10);
    if (*end != '\0') n = 0;
  }
  if (n < 1) n = usableProcessors();
  return int(std::max(1L, std::min(n, long(maxModelThreads))));
}

}  // namespace vemrik
