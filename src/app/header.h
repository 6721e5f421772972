// Archive header text: reading its lines, appending a file's line, and the
// rules for names that the header can hold and extraction may write.
#pragma once

#include <cstdio>

#include "core/primitives.h"

// Exit status of the run: set to 1 by anything that leaves part of the
// request undone (an error, a skipped file, a difference found).
extern int exitStatus;

// Case-insensitive for A..Z only.
bool equals(const char* a, const char* b);

// The next line of f without CR, or null at 0x1A or end of file. The text
// stays valid until the next call.
const char* getline(FILE* f);

// Lists one file: appends "size\tstored name\r\n" to header and the full path
// and LF to names. Returns 1 if listed, 0 if not. A file the header cannot
// hold (too large, or a name with TAB, CR, LF or 0x1A) is reported here and
// counted in skippedByPutsize.
int putsize(String& header, String& names, const char* path, int base);
extern int skippedByPutsize;

// True if a stored name stays inside the extraction directory: not absolute,
// no drive prefix, no ".." component.
bool safeStoredName(const char* name);

// Prints the system error text for name on standard error, after flushing
// what standard output holds so the two appear in order.
void systemError(const char* name);
