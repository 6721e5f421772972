// Segment types of the coded stream.
#pragma once

enum Filetype { DEFAULT = 0, JPEG = 1, EXE = 2 };
