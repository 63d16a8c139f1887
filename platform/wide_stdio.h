#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace platform {

// Opens a wide path with a wide stdio mode ("rb", "r+b", "a+b", "w+b").
// Answers 0 and sets *stream, or answers an errno value and leaves it null.
// A file opened with write access is held exclusively and "rb" shares only
// with readers (advisory flock): a second holder fails with EACCES, and the
// lock is taken before anything can change the file ("w+b" truncates only
// once it holds the lock). Directories are refused with EISDIR.
int wfopen_s(FILE** stream, const wchar_t* path, const wchar_t* mode);

// Absolute or relative 64-bit positioning; 0 on success.
int fseeki64(FILE* stream, int64_t offset, int origin);

// The runtime's message for `errnum`, cut to size - 1 characters and
// terminated. Answers 0, or EINVAL when the buffer is unusable.
int wcserror_s(wchar_t* buffer, size_t size, int errnum);

}  // namespace platform
