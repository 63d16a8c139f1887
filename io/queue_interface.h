#pragma once

#include <cstdint>

// The byte source the decoder worker pulls the compressed stream from.
//
// Read stores at most `count` bytes at `buffer` and answers how many it
// stored (1..count). When it stores nothing, the answer tells the decode pass
// how to go on:
// - 0: the stream has ended and nothing more will come. A source that serves
//   a file once says so; the pass then drains its stages and completes
//   (before the stream's header was found, it fails for want of input).
// - a negative mfxStatus: nothing now, although the stream has not ended.
//   A looping source answers MFX_ERR_MORE_DATA once when a read starts
//   exactly at the end of its file: it has rewound, and the next read starts
//   the file again. Nothing on that second read either (the file has been
//   emptied), or any other negative status, means the source cannot deliver,
//   and the pass ends with a failure ("More input data expected").
class queue_interface
{
public:
    virtual ~queue_interface() {}
    virtual int32_t Read(uint8_t* buffer, int32_t count) = 0;
    virtual int32_t FourArgOp(uint32_t a, uint32_t b, uint32_t c, uint32_t d) = 0;
    virtual int32_t IntOp() = 0;
    virtual void OnRunStart() = 0;
};
