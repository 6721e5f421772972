// SPDX-License-Identifier: GPL-3.0-or-later
// The threads that pack files ahead of the block writer.
#include "archive/packahead.h"

namespace vemrik {

// Worker threads share one queue with the caller under a single mutex. Jobs below the index
// started are being packed or done, and those from it on still wait. Packing runs outside the
// lock, and results leave only from the front, so a slow job holds back finished ones behind it.
PackAhead::PackAhead(int threadCount, const deflate::PackLimits& packLimits) : limits(packLimits) {
  for (int i = 0; i < threadCount; ++i) threads.emplace_back([this] { run(); });
}

PackAhead::~PackAhead() {
  {
    std::lock_guard<std::mutex> hold(m);
    stopping = true;
  }
  work.notify_all();
  for (std::thread& t : threads) t.join();
}

void PackAhead::run() {
  for (;;) {
    PackJob* job;
    {
      std::unique_lock<std::mutex> hold(m);
      work.wait(hold, [this] { return stopping || started < jobs.size(); });
      if (stopping) return;
      job = jobs[started++].get();
    }
    try {
      // No lock is needed here: the queue holds pointers, and takeOldest gives up no job before
      // done is set.
      job->packed = deflate::packDeflateStreams({job->bytes.data(), job->bytes.size()}, limits);
    } catch (...) {
      // Kept for whoever takes the job; done is still set, so a waiter wakes.
      job->failure = std::current_exception();
    }
    {
      std::lock_guard<std::mutex> hold(m);
      job->done = true;
    }
    finished.notify_all();
  }
}

void PackAhead::submit(std::unique_ptr<PackJob> job) {
  {
    std::lock_guard<std::mutex> hold(m);
    bytes += int64_t(job->bytes.size());
    jobs.push_back(std::move(job));
  }
  work.notify_one();
}

std::unique_ptr<PackJob> PackAhead::takeOldest(bool wait) {
  std::unique_lock<std::mutex> hold(m);
  if (jobs.empty()) return nullptr;
  if (wait) finished.wait(hold, [this] { return jobs.front()->done; });
  if (!jobs.front()->done) return nullptr;
  std::unique_ptr<PackJob> job = std::move(jobs.front());
  jobs.pop_front();
  // The index moves with the queue: 3 jobs with 2 started become 2 with 1.
  --started;
  bytes -= int64_t(job->bytes.size());
  return job;
}

size_t PackAhead::pending() {
  std::lock_guard<std::mutex> hold(m);
  return jobs.size();
}

int64_t PackAhead::pendingBytes() {
  std::lock_guard<std::mutex> hold(m);
  return bytes;
}

}  // namespace vemrik
