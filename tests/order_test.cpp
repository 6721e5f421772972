// SPDX-License-Identifier: GPL-3.0-or-later
// The order an archive lists its files in: by kind, identical files side by
// side, then by name; the same whatever order the files came in; kept as
// given when asked.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive/order.h"
#include "e2e.h"
#include "vemrik/vemrik.h"

namespace {

std::string kindOf(const char* name, const std::string& head, bool known = true) {
  char kind[12] = {};
  vemrik::kindOf(name, reinterpret_cast<const unsigned char*>(head.data()), head.size(), known, kind);
  return kind;
}

TEST(Order, KindsComeFromShortExtensionsOrElseTheFirstBytes) {
  const struct {
    const char* name;
    std::string head;
    const char* kind;
  } cases[] = {
      {"doc/README.TXT", "x", ".txt"},
      {"a.b/archive.tar.gz", "x", ".gz"},
      {"lib/libc.so.6", "\x7f" "ELF", ".6"},
      {"changelog", std::string("\x1f\x8b\x08\0", 4), ".gz"},
      {"bin/ls", "\x7f" "ELF\2\1", "elf"},
      {"bin/run", "#!/bin/sh\n", "script"},
      {".bashrc", "alias l=ls\n", "text"},
      {"notes.verylongone", "plain words\tand tabs\r\n", "text"},
      {"weird.a-b", std::string("\0\1\2", 3), "data"},
      {"empty", "", "empty"},
  };
  for (const auto& c : cases) EXPECT_EQ(kindOf(c.name, c.head), c.kind) << c.name;
  // Without the contents only the name tells.
  EXPECT_EQ(kindOf("x.C", "", false), ".c");
  EXPECT_EQ(kindOf("Makefile", "", false), "");
}

// Listed in any order, the files come out by kind, each copy right after
// the first file of its kind with its contents, then by name.
TEST(Order, SameOrderWhateverTheListing) {
  const std::vector<vemrik::Buffer> files = {
      {"z/notes.txt", "the same words\n"}, {"a/b.c", "int x;\n"},      {"m/copy.txt", "other words\n"},
      {"a/notes.txt", "other words\n"},    {"tool", "#!/bin/sh\n"},    {"b/x.c", "int y;\n"},
      {"q/last.txt", "the same words\n"},
  };
  const std::vector<std::string> expected = {"a/b.c",     "b/x.c",      "a/notes.txt", "m/copy.txt",
                                             "q/last.txt", "z/notes.txt", "tool"};
  const std::vector<std::vector<int>> listings = {{0, 1, 2, 3, 4, 5, 6}, {6, 5, 4, 3, 2, 1, 0}, {3, 0, 6, 1, 5, 2, 4}};
  for (const std::vector<int>& listing : listings) {
    std::vector<const char*> names;
    std::vector<int64_t> sizes;
    std::vector<vemrik::Sketch> sketches;
    for (int i : listing) {
      const vemrik::Buffer& f = files[size_t(i)];
      names.push_back(f.name.c_str());
      sizes.push_back(int64_t(f.bytes.size()));
      vemrik::Sketch s;
      vemrik::Sha256 sha;
      sha.add(f.bytes.data(), f.bytes.size());
      s.digest = sha.finish();
      s.read = true;
      vemrik::kindOf(f.name.c_str(), reinterpret_cast<const unsigned char*>(f.bytes.data()), f.bytes.size(), true,
                     s.kind);
      sketches.push_back(s);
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
