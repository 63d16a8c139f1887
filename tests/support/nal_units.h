#pragma once

// NAL units of an H.264 byte stream (Annex B), found by their start codes.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace testing_support {

struct NalUnit
{
    size_t begin = 0;      // first byte of its start code, a zero_byte before 00 00 01 included
    size_t startCode = 0;  // the 00 00 01
    size_t header = 0;     // the unit's header byte, right after the start code
    int type = 0;          // nal_unit_type

    bool IsSlice() const { return type == 1 || type == 5; }
};

// Every unit in order. A unit whose header byte lies past the end is left out.
std::vector<NalUnit> NalUnits(const std::vector<uint8_t>& bytes);

// Where the first unit of `type` begins (its zero_byte, when it has one);
// bytes.size() when there is none.
size_t FindNal(const std::vector<uint8_t>& bytes, int type);

// Where the first slice (type 1 or 5) begins; bytes.size() when there is none.
size_t FindSlice(const std::vector<uint8_t>& bytes);

// Whether a start code of a unit of `type` (00 00 00 01 or 00 00 01) begins at `at`.
bool StartsNal(const std::vector<uint8_t>& bytes, size_t at, int type);

// The first 00 00 01 at or after `from`; bytes.size() when there is none.
size_t NextStartCode(const std::vector<uint8_t>& bytes, size_t from);

// Pictures whose first slice header begins before `end`: slices whose
// first_mb_in_slice is 0 (the first bit after the unit header is 1).
size_t PicturesStartingBefore(const std::vector<uint8_t>& bytes, size_t end);

}  // namespace testing_support
