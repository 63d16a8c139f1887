#pragma once

namespace platform {

using WideMain = int (*)(int argc, wchar_t** argv);

// The process entry on Linux: opens /dev/null on closed standard
// descriptors before anything else opens a file, sets up the locale and the
// console sink, ignores SIGPIPE (a reader that goes away must not kill the
// program before its orderly halt), converts the byte arguments losslessly
// to wide text and runs `wideMain` with them (argv[argc] is null, as the
// system guarantees).
int RunWideMain(int argc, char** argv, WideMain wideMain);

}  // namespace platform
