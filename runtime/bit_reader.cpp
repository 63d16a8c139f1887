/*
 * Strips emulation-prevention bytes from NAL payloads and reads MSB-first bits and exp-Golomb
 * codes from the result. Reads past the end give zero bits and set an overrun flag rather than
 * failing, so parsers read on and test the flag once.
 */
#include "runtime/bit_reader.h"

namespace mfx_cpu {

void UnescapeNalPayload(const uint8_t* data, size_t size, std::vector<uint8_t>& out)
{
    out.clear();
    out.reserve(size);
    unsigned zeros = 0;
    for (size_t i = 0; i < size; ++i)
    {
        const uint8_t byte = data[i];
        // A 03 after two zeros is dropped, and the count restarts.
        if (zeros >= 2 && byte == 3)
        {
            zeros = 0;
            continue;
        }
        zeros = byte == 0 ? zeros + 1 : 0;
        out.push_back(byte);
    }
}

uint32_t BitReader::Bits(unsigned count)
{
    uint32_t value = 0;
    for (unsigned i = 0; i < count; ++i)
    {
        uint32_t bit = 0;
        if (m_pos < m_sizeBits)
            bit = (m_data[m_pos >> 3] >> (7 - (m_pos & 7))) & 1u;
        else
            m_overrun = true;
        ++m_pos;
        value = (value << 1) | bit;
    }
    return value;
}

uint32_t BitReader::Ue()
{
    unsigned leadingZeros = 0;
    while (Bits(1) == 0)
    {
        // A longer prefix cannot encode a 32-bit value: the syntax is broken.
        if (++leadingZeros > 31 || m_overrun)
        {
            m_overrun = true;
            return 0;
        }
    }
    if (leadingZeros == 0)
        return 0;
    // Value is 2^n - 1 plus the n-bit suffix: 00111 has n=2, giving 3 + 3 = 6.
    const uint64_t value = (uint64_t{1} << leadingZeros) - 1 + Bits(leadingZeros);
    return static_cast<uint32_t>(value);
}

int32_t BitReader::Se()
{
    const uint32_t code = Ue();
    // Odd codes are positive, even negative: 1→1, 2→-1, 3→2.
    const int64_t magnitude = (static_cast<int64_t>(code) + 1) / 2;
    return static_cast<int32_t>((code & 1) ? magnitude : -magnitude);
}

void BitReader::Skip(size_t bits)
{
    // Compared with the bits left, not m_pos + bits, so SIZE_MAX cannot wrap.
    if (bits > m_sizeBits - (m_pos < m_sizeBits ? m_pos : m_sizeBits))
    {
        m_overrun = true;
        m_pos = m_sizeBits;
        return;
    }
    m_pos += bits;
}

}  // namespace mfx_cpu
