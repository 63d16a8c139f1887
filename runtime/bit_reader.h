#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace mfx_cpu {

// Strips the emulation prevention bytes (00 00 03 -> 00 00) of a NAL unit's
// payload so that its syntax can be read bit by bit.
void UnescapeNalPayload(const uint8_t* data, size_t size, std::vector<uint8_t>& out);

// Reads the RBSP syntax of parameter sets. Reading past the end never
// touches memory outside the payload: it sets the overrun flag and yields
// zeros, so a caller checks Ok() once after a group of reads.
class BitReader
{
public:
    BitReader(const uint8_t* data, size_t size) : m_data(data), m_sizeBits(size * 8) {}

    uint32_t Bits(unsigned count);  // count <= 32
    bool Flag() { return Bits(1) != 0; }
    uint32_t Ue();                  // exp-Golomb, values up to 2^32 - 2
    int32_t Se();
    void Skip(size_t bits);

    bool Ok() const { return !m_overrun; }

private:
    const uint8_t* m_data;
    size_t m_sizeBits;
    size_t m_pos = 0;
    bool m_overrun = false;
};

}  // namespace mfx_cpu
