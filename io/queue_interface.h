#pragma once

#include <cstdint>

// The byte source the decoder worker pulls the compressed stream from.
// Read answers a byte count (1..count), or 0 / a negative mfxStatus when it
// stored nothing.
class queue_interface
{
public:
    virtual ~queue_interface() {}
    virtual int32_t Read(uint8_t* buffer, int32_t count) = 0;
    virtual int32_t FourArgOp(uint32_t a, uint32_t b, uint32_t c, uint32_t d) = 0;
    virtual int32_t IntOp() = 0;
    virtual void OnRunStart() = 0;
};
