/*
 * Formats doubles and 64-bit values as text using std::to_chars and snprintf, each into a stack
 * buffer sized for its longest result. Fps divides frames by seconds, guarding against zero time.
 */
#include "bench/report/number_text.h"

#include <charconv>
#include <cinttypes>
#include <cstdio>

std::string Fixed(double value, int decimals)
{
    // Room for the longest finite double in fixed notation.
    char text[400];
    std::to_chars_result written = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
    return std::string(text, written.ptr);
}

std::string Shortest(double value)
{
    char text[64];
    std::to_chars_result written = std::to_chars(text, text + sizeof text, value);
    return std::string(text, written.ptr);
}

std::string Hex64(uint64_t value)
{
    char text[17];
    // Sixteen digits plus the terminator fill text exactly.
    std::snprintf(text, sizeof text, "%016" PRIx64, value);
    return text;
}

double Fps(uint64_t frames, double seconds)
{
    // Zero or negative seconds give 0 rather than infinity or NaN.
    return seconds > 0 ? static_cast<double>(frames) / seconds : 0.0;
}
