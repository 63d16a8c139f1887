#pragma once

#include <functional>
#include <string>

namespace platform {

// Puts std::cout and std::wcout in front of one sink on `fd`: wide text is
// encoded to the C locale's multibyte form (unencodable characters become
// '?', the stream never fails), and every complete line is written with a
// single write(2) under one lock, so lines from different threads and from
// both streams never mix and appear at once. Text without a newline waits for
// the next flush (std::flush, std::endl) or for its thread's exit.
// Call once, before any other thread writes to the console.
void InstallConsoleSink(int fd = 1);

// A line rewritten in place on a terminal, such as a progress line: `text`
// is written at once after a carriage return, padded over the tail of a
// longer previous status text, and left unfinished. The sink ends it with a
// newline before it writes anything else, so a line from another thread
// never lands inside it. Installs the sink on descriptor 1 if needed.
void ShowStatusLine(const std::string& text);
// Ends the status line with a newline, if one is shown.
void EndStatusLine();

// Hands `observer` every piece of text the standard streams write (a whole
// line, or text flushed without a newline), as encoded for the console,
// just before it is written and under the sink's lock, so in the order the
// console shows it; the observer answers whether the text is written (false
// holds it back, an open status line staying open) and must not write to
// the console. Set it before any other thread writes. Installs the sink on
// descriptor 1 if needed.
void ObserveConsoleOutput(std::function<bool(const std::string& text)> observer);

}  // namespace platform
