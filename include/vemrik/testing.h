// SPDX-License-Identifier: GPL-3.0-or-later
// What tests reach that no other caller should: the mixer kernel a run
// computes with, so that each kernel is checked against the others. Kept out
// of the option structs, which stay the interface; not installed, and not
// held to the interface's compatibility.
#pragma once

#include <string>
#include <vector>

#include "vemrik/vemrik.h"

namespace vemrik::testing {

// Every mixer of the run computes with the kernel named ("scalar", "sse2",
// "avx2" or "avx512") instead of the best this processor runs; the archive
// is the same with each. For a writer, call it before start; for a reader,
// before entries. Throws Error (usage) for a name that is not a kernel or
// not one this processor and build run, or a call too late.
void useKernel(ArchiveWriter& writer, const std::string& kernel);
void useKernel(ArchiveReader& reader, const std::string& kernel);

// compressBuffers and extractBuffers with the kernel named.
std::string compressBuffers(const std::vector<Buffer>& files, const WriterOptions& options, const std::string& kernel);
std::vector<Buffer> extractBuffers(const std::string& archive, const ReaderOptions& options, const std::string& kernel);

}  // namespace vemrik::testing
