// SPDX-License-Identifier: GPL-3.0-or-later
// Files' deflate streams packed on threads of their own while the block
// writer goes on: the writer hands each file's bytes over in order and
// takes the packed files back in that order, so that the archive is the
// same whatever the threads, while the search and the analysis of the
// files ahead run beside the coding of the blocks before them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "transform/deflate_pack.h"

namespace vemrik {

struct PackJob {
  int file = 0;
  std::vector<uint8_t> bytes;              // the file's
  std::optional<deflate::Packed> packed;  // none where nothing is worth it
  std::exception_ptr failure;
  bool done = false;  // under the lock
};

class PackAhead {
  const deflate::PackLimits limits;
  std::mutex m;
  std::condition_variable work, finished;
  std::deque<std::unique_ptr<PackJob>> jobs;  // in the order given
  size_t started = 0;                         // jobs taken by a thread
  int64_t bytes = 0;                          // of the jobs not taken back
  bool stopping = false;
  std::vector<std::thread> threads;

  void run();

 public:
  PackAhead(int threadCount, const deflate::PackLimits& packLimits);
  // Packs no job not begun, and waits for those being packed.
  ~PackAhead();
  PackAhead(const PackAhead&) = delete;
  PackAhead& operator=(const PackAhead&) = delete;
  void submit(std::unique_ptr<PackJob> job);
  // The oldest job not taken back, once packed; waits for it, or gives
  // null at once where it is not packed yet. Null where there is none.
  std::unique_ptr<PackJob> takeOldest(bool wait);
  size_t pending();
  int64_t pendingBytes();
};

}  // namespace vemrik
