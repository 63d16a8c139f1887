#pragma once

#include <cstdint>
#include <string>

// Numbers as the bench prints them: by <charconv>, never through the C
// locale, so that the figures read the same to a script under a locale
// with a decimal comma too.

// `value` with `decimals` digits after a decimal point.
std::string Fixed(double value, int decimals);

// The shortest text that reads back as `value`.
std::string Shortest(double value);

// Sixteen lower-case hex digits.
std::string Hex64(uint64_t value);

// Frames over seconds; 0 for no time at all.
double Fps(uint64_t frames, double seconds);
