// SPDX-License-Identifier: GPL-3.0-or-later
// A program built against the installed library alone: archives two buffers
// in memory at level 1, reads them back, and tells a cut archive by its
// error kind and by the name its options give it. Exit 0 and one line when
// all holds.
#include <vemrik/vemrik.h>

#include <cstdio>
#include <string>
#include <vector>

int main() {
  const std::vector<vemrik::Buffer> files = {{"a.txt", std::string(3000, 'a') + "the end\n"}, {"dir/b", "bytes"}};
  vemrik::WriterOptions options;
  options.level = 1;
  const std::string archive = vemrik::compressBuffers(files, options);
  const std::vector<vemrik::Buffer> back = vemrik::extractBuffers(archive);
  if (back.size() != files.size()) return 1;
  for (size_t i = 0; i < files.size(); ++i)
    if (back[i].name != files[i].name || back[i].bytes != files[i].bytes) return 1;
  vemrik::ReaderOptions named;
  named.name = "cut";
  try {
    vemrik::extractBuffers(archive.substr(0, archive.size() - 5), named);
    return 1;
  } catch (const vemrik::Error& e) {
    if (e.kind() != vemrik::ErrorKind::truncated || std::string(e.what()) != "cut: archive is truncated") return 1;
  }
  std::printf("vemrik %s: %zu bytes in an archive of %zu\n", vemrik::version(),
              files[0].bytes.size() + files[1].bytes.size(), archive.size());
  return 0;
}
