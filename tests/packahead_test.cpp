// SPDX-License-Identifier: GPL-3.0-or-later
// Files packed ahead: taken back in the order given whatever thread packed
// them, none before it is packed, and a stop with jobs never begun.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "archive/packahead.h"
#include "deflate_containers.h"

namespace {

using namespace deflate_fixtures;

std::unique_ptr<vemrik::PackJob> jobOf(int file, const Vec& bytes) {
  std::unique_ptr<vemrik::PackJob> job(new vemrik::PackJob);
  job->file = file;
  job->bytes = bytes;
  return job;
}

TEST(PackAhead, TakesJobsBackInTheirOrder) {
  vemrik::PackAhead packer(3, vemrik::deflate::PackLimits());
  EXPECT_EQ(packer.takeOldest(true), nullptr) << "none given";
  std::vector<Vec> files;
  for (int i = 0; i < 8; ++i)
    files.push_back(i % 2 ? random(3000, uint32_t(i)) : gzipOf(text(5000 + 3000 * size_t(i), uint32_t(i)), 9, 0));
  for (int i = 0; i < 8; ++i) packer.submit(jobOf(i, files[size_t(i)]));
  EXPECT_EQ(packer.pending(), 8u);
  for (int i = 0; i < 8; ++i) {
    const std::unique_ptr<vemrik::PackJob> job = packer.takeOldest(true);
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(job->file, i);
    EXPECT_TRUE(job->bytes == files[size_t(i)]);
    EXPECT_EQ(bool(job->packed), i % 2 == 0) << i;
  }
  EXPECT_EQ(packer.pending(), 0u);
  EXPECT_EQ(packer.pendingBytes(), 0);
}

// With no thread to pack them, jobs stay pending: none is taken back
// unpacked, and the stop does not wait for them.
TEST(PackAhead, NothingIsTakenBeforeItIsPacked) {
  vemrik::PackAhead packer(0, vemrik::deflate::PackLimits());
  packer.submit(jobOf(0, gzipOf(text(4000, 1), 6, 0)));
  packer.submit(jobOf(1, random(100, 2)));
  EXPECT_EQ(packer.takeOldest(false), nullptr);
  EXPECT_EQ(packer.pending(), 2u);
  EXPECT_EQ(packer.pendingBytes(), int64_t(gzipOf(text(4000, 1), 6, 0).size() + 100));
}

}  // namespace
