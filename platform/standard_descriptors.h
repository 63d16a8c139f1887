#pragma once

namespace platform {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed. Call
// before anything else opens a file: a process started with, say, its
// standard output closed would otherwise get the next file it opens (the
// stream it decodes) as descriptor 1, and its console lines would be
// written into that file. Ends the process when /dev/null cannot be opened,
// as running on would risk exactly that.
void OpenClosedStandardDescriptors();

}  // namespace platform
