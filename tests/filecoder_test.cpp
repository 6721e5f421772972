// SPDX-License-Identifier: GPL-3.0-or-later
// A file that changes while it is compressed: where its proof fails, the
// block goes in plain with a note; where it changes after its proof, the
// archive still holds what its checksum says. Either way extraction gives
// one whole version of the file, never a damaged archive.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "e2e.h"
#include "vemrik/vemrik.h"

namespace {

// Gives one text until `until` bytes have been read, another after.
class Changing : public vemrik::Source {
  const std::string before, after;
  const int64_t until;
  int64_t served = 0;

 public:
  Changing(std::string a, std::string b, int64_t switchAt) : before(std::move(a)), after(std::move(b)), until(switchAt) {}
  size_t readAt(int64_t offset, void* p, size_t n) override {
    const std::string& now = served < until ? before : after;
    if (offset >= int64_t(now.size())) return 0;
    n = std::min(n, size_t(int64_t(now.size()) - offset));
    std::memcpy(p, now.data() + offset, n);
    served += int64_t(n);
    return n;
  }
  int64_t size() override { return int64_t(before.size()); }
};

struct Notes : vemrik::Events {
  std::string said;
  void note(const char* text) override { said += text; }
};

TEST(FileCoder, AFileThatChangesWhileCompressedIsStoredWhole) {
  const struct {
    const char* why;
    size_t size;
    int64_t switchAt;  // bytes read before the file changes
    const char* note;
  } cases[] = {
      // Small enough to be read once for the segments and once to be
      // compared with them: the two disagree from the first byte on.
      {"during the proof", 50000, 50000, "Transform fails at 0, input=35 decoded=98, skipping...\n"},
      // Read as it was for the proof, changed for the coding.
      {"after the proof", 200000, 3 * 200000, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string a = sampleText(c.size);
    std::string b = a;
    for (size_t i = 0; i < b.size(); i += 1000) b[i] = '#';
    vemrik::MemoryAccount mem;
    Notes events;
    vemrik::WriterOptions options;
    options.level = 1;
    vemrik::ArchiveWriter writer(mem, events, options);
    writer.add("f", int64_t(a.size()));
    std::string archive;
    vemrik::StringSink sink(archive);
    writer.start(sink);
    Changing file(a, b, c.switchAt);
    writer.compressNext(file);
    writer.finish();
    EXPECT_EQ(events.said, c.note);
    const std::vector<vemrik::Buffer> back = vemrik::extractBuffers(archive);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_TRUE(back[0].bytes == a || back[0].bytes == b) << "one whole version";
  }
}

}  // namespace
