#pragma once

namespace platform {

// Puts std::cout and std::wcout in front of one sink on `fd`: wide text is
// encoded to the C locale's multibyte form (unencodable characters become
// '?', the stream never fails), and every complete line is written with a
// single write(2) under one lock, so lines from different threads and from
// both streams never mix and appear at once. Text without a newline waits for
// the next flush (std::flush, std::endl) or for its thread's exit.
// Call once, before any other thread writes to the console.
void InstallConsoleSink(int fd = 1);

}  // namespace platform
