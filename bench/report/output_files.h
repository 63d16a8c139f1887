#pragma once

#include <string>

#include "bench/options.h"

// Where the bench's own files (--png, --json) may go, checked before the
// run: an input under any of its names (the same device and inode), or
// what is not a regular file, is refused. Their opening guards the same at
// write time (report/json_lines.cpp, check/rgb4_frame.cpp).

// Why `option` may not write to `path`, or an empty text.
std::string RefuseOutput(const char* option, const std::wstring& path, const Options& options);

// Whether two paths name the same file, made yet or not.
bool SameFile(const std::wstring& a, const std::wstring& b);
