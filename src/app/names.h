// SPDX-License-Identifier: GPL-3.0-or-later
// Names and messages as the front end shows them: every name reaches the
// terminal escaped, errors and warnings go to standard error, and a stored
// name that cannot become a file below the target directory is refused
// before its data is decoded.
#pragma once

#include <string>

namespace vemrik::cli {

// The name with what a terminal would act on made visible, as `ls -b` does:
// control bytes and DEL as \n, \t, ... or \ooo, a backslash as \\, and
// bytes that are no valid UTF-8 (or C1 controls) as \ooo. Printable text,
// UTF-8 included, stays as it is.
std::string printable(const std::string& name);

// Why extraction refuses a stored name (the text that follows "name: "), or
// null if it is taken: it leads outside the target directory, or it names
// no file, or the system could not create it (a component or the whole name
// too long).
const char* refusedName(const std::string& storedName);

// An error or warning, printf-style, on standard error, after what standard
// output holds, so that a log of both keeps their order.
void warn(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace vemrik::cli
