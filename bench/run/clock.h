#pragma once

#include <chrono>

// The one clock of the bench's runs, schedules and figures.
using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// `seconds` from `start`, on the clock's own grain.
inline Clock::time_point After(Clock::time_point start, double seconds)
{
    return start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}
