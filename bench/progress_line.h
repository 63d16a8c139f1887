#pragma once

#include <cstdint>

#include "bench/options.h"

// The progress line, "Decoded N/M frames (P%) - X fps": rewritten in place
// on a terminal, a line a second when piped.
class ProgressLine
{
public:
    ProgressLine(const Options& options, bool terminal) : m_options(options), m_terminal(terminal) {}
    void Show(uint64_t frames, double elapsed);
    void Close();

private:
    const Options& m_options;
    bool m_terminal;
};
