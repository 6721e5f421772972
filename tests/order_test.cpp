// SPDX-License-Identifier: GPL-3.0-or-later
// The order an archive lists its files in: by name, each copy right after
// the first file with its contents; the same whatever order the files came
// in; kept as given when asked. And the digest that tells copies apart.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive/order.h"
#include "e2e.h"
#include "vemrik/vemrik.h"

namespace {

// Listed in any order, the files come out by name, as a walk lists a tree
// (a directory's files before a name that only starts like it), each copy
// right after the first file with its contents.
TEST(Order, SameOrderWhateverTheListing) {
  const std::vector<vemrik::Buffer> files = {
      {"z/notes.txt", "the same words\n"}, {"a/b.c", "int x;\n"},      {"m/copy.txt", "other words\n"},
      {"a/notes.txt", "other words\n"},    {"tool", "#!/bin/sh\n"},    {"b/x.c", "int y;\n"},
      {"q/last.txt", "the same words\n"}, {"a.txt", "after the tree a/\n"},
  };
  const std::vector<std::string> expected = {"a/b.c",      "a/notes.txt", "m/copy.txt", "a.txt",
                                             "b/x.c",      "q/last.txt",  "z/notes.txt", "tool"};
  const std::vector<std::vector<int>> listings = {
      {0, 1, 2, 3, 4, 5, 6, 7}, {7, 6, 5, 4, 3, 2, 1, 0}, {3, 0, 6, 7, 1, 5, 2, 4}};
  for (const std::vector<int>& listing : listings) {
    std::vector<const char*> names;
    std::vector<int64_t> sizes;
    std::vector<vemrik::Sketch> sketches;
    for (int i : listing) {
      const vemrik::Buffer& f = files[size_t(i)];
      names.push_back(f.name.c_str());
      sizes.push_back(int64_t(f.bytes.size()));
      vemrik::BufferSource contents(f.bytes);
      sketches.push_back(vemrik::sketchOf(contents));
    }
    std::vector<std::string> got;
    for (int i : vemrik::orderForRatio(names, sizes, sketches)) got.push_back(names[size_t(i)]);
    EXPECT_EQ(got, expected);
  }
}

// The program orders every file of the run, named or walked, alike from
// any order of the names; -l lists in the archive's order; --keep-order
// keeps the order given.
TEST(Order, TheProgramsArchiveDoesNotDependOnTheOrderGiven) {
  TempDir t;
  writeFile(t / "one/notes.txt", sampleText(3000));
  writeFile(t / "one/code.bin", syntheticCode(4000));
  writeFile(t / "two/zcopy.txt", sampleText(3000));
  writeFile(t / "two/more.txt", sampleText(2000) + "end\n");
  writeFile(t / "alone.bin", randomBytes(500, 4));
  RunResult r = runVemrik({"-1", "a", "one", "two", "alone.bin"}, t.path());
  ASSERT_EQ(r.status, 0) << r.out;
  r = runVemrik({"-1", "b", "alone.bin", "two", "one"}, t.path());
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(asPlainFormat(readFile(t / "a.vemrik"), 5) == asPlainFormat(readFile(t / "b.vemrik"), 5));
  r = runVemrik({"-l", "a.vemrik"}, t.path());
  const std::vector<std::string> order = {"alone.bin", "one/code.bin", "one/notes.txt", "two/zcopy.txt", "two/more.txt"};
  size_t at = 0;
  for (const std::string& name : order) {
    const size_t found = r.out.find(" " + name + "\n", at);
    ASSERT_NE(found, std::string::npos) << name << "\n" << r.out;
    at = found;
  }
  r = runVemrik({"-1", "--keep-order", "k", "two", "alone.bin"}, t.path());
  ASSERT_EQ(r.status, 0) << r.out;
  r = runVemrik({"-l", "k.vemrik"}, t.path());
  EXPECT_LT(r.out.find("two/more.txt"), r.out.find("two/zcopy.txt")) << r.out;
  EXPECT_LT(r.out.find("two/zcopy.txt"), r.out.find("alone.bin")) << r.out;
}

}  // namespace

namespace {

// Digests that tell identical files must be the standard's: the empty
// input, one block, and a million bytes through the buffering.
TEST(Sha256, KnownDigests) {
  const auto hex = [](const std::string& s) {
    vemrik::Sha256 sha;
    for (size_t at = 0; at < s.size(); at += 1000) sha.add(s.data() + at, s.size() - at < 1000 ? s.size() - at : 1000);
    std::string out;
    for (unsigned char c : sha.finish()) out += "0123456789abcdef"[c >> 4], out += "0123456789abcdef"[c & 15];
    return out;
  };
  EXPECT_EQ(hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex(std::string(1000000, 'a')), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

}  // namespace
