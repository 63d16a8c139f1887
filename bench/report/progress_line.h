#pragma once

#include <cstdint>
#include <string>

#include "bench/options.h"

// The progress line, "Decoded N/M frames (P%) - X fps": rewritten in place
// on a terminal, a line a second when piped.
class ProgressLine
{
public:
    ProgressLine(const Options& options, bool terminal) : m_options(options), m_terminal(terminal) {}
    void Show(uint64_t frames, double elapsed);
    // The rate each of `channels` pipelines plays its stream at, when they
    // share one: the line then says how many times real time they decode.
    void SetStreamRate(double rate, size_t channels)
    {
        m_streamRate = rate;
        m_channels = channels;
    }
    // A phase before the loop, on a terminal only (a pipe keeps its lines to
    // the loop's): "what: N/M pictures (P%) - X fps", `of` 0 when the count
    // is not known beforehand.
    void ShowPhase(const std::string& what, uint64_t pictures, uint64_t of, double elapsed);
    void Close();

private:
    const Options& m_options;
    bool m_terminal;
    double m_streamRate = 0;
    size_t m_channels = 1;
};
