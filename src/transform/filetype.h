// SPDX-License-Identifier: GPL-3.0-or-later
// Segment types of the coded stream, as their type bytes hold them.
#pragma once

namespace vemrik {

enum class Filetype : int { DEFAULT = 0, JPEG = 1, EXE = 2 };

}  // namespace vemrik
