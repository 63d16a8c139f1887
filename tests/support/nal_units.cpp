/*
 * Splits an Annex B byte stream into units by scanning for 00 00 01 and answers every query from
 * that list. NextStartCode does the raw scan. NalUnits walks from one start code to the next,
 * recording each unit's offsets and type. FindNal, FindSlice, StartsNal and PicturesStartingBefore
 * each parse the whole stream again through NalUnits, and nothing is kept between calls.
 */
#include "nal_units.h"

#include <algorithm>

namespace testing_support {

size_t NextStartCode(const std::vector<uint8_t>& bytes, size_t from)
{
    // Stopping at i + 2 < size keeps all three compared bytes in range. A four-byte code 00 00 00
    // 01 is matched at its second zero.
    for (size_t i = from; i + 2 < bytes.size(); ++i)
        if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1)
            return i;
    return bytes.size();
}

std::vector<NalUnit> NalUnits(const std::vector<uint8_t>& bytes)
{
    std::vector<NalUnit> units;
    for (size_t at = NextStartCode(bytes, 0); at + 3 < bytes.size(); at = NextStartCode(bytes, at + 3))
    {
        NalUnit unit;
        unit.startCode = at;
        // For 00 00 00 01 65, at is 1, so begin is 0, header is 4, and type is 0x65 & 0x1F = 5.
        unit.begin = at > 0 && bytes[at - 1] == 0 ? at - 1 : at;
        unit.header = at + 3;
        unit.type = bytes[unit.header] & 0x1F;
        units.push_back(unit);
    }
    return units;
}

size_t FindNal(const std::vector<uint8_t>& bytes, int type)
{
    for (const NalUnit& unit : NalUnits(bytes))
        if (unit.type == type)
            return unit.begin;
    return bytes.size();
}

size_t FindSlice(const std::vector<uint8_t>& bytes)
{
    for (const NalUnit& unit : NalUnits(bytes))
        if (unit.IsSlice())
            return unit.begin;
    return bytes.size();
}

bool StartsNal(const std::vector<uint8_t>& bytes, size_t at, int type)
{
    for (const NalUnit& unit : NalUnits(bytes))
        if ((unit.begin == at || unit.startCode == at) && unit.type == type)
            return true;
    return false;
}

size_t PicturesStartingBefore(const std::vector<uint8_t>& bytes, size_t end)
{
    const size_t limit = std::min(end, bytes.size());
    size_t pictures = 0;
    for (const NalUnit& unit : NalUnits(bytes))
        pictures += unit.IsSlice() && unit.header + 1 < limit && (bytes[unit.header + 1] & 0x80) != 0;
    return pictures;
}

}  // namespace testing_support
