#pragma once

#include <cstdint>
#include <functional>

#include "io/queue_interface.h"

// Serves one pass over a looping source, then answers 0, the end of the
// stream, for good. The decode pass then drains its decoder and converter
// and ends by itself, so a benchmark or a test decodes exactly the frames of
// the file, as another player reading the same file once would, instead of
// halting somewhere inside the next loop of a source that rewinds.
class OnePassSource : public queue_interface
{
public:
    // `onExhausted` runs once, on the reading thread, when the end is first
    // handed out.
    OnePassSource(queue_interface& inner, std::function<void()> onExhausted);

    int32_t Read(uint8_t* buffer, int32_t count) override;
    int32_t FourArgOp(uint32_t a, uint32_t b, uint32_t c, uint32_t d) override;
    int32_t IntOp() override;
    void OnRunStart() override;

private:
    queue_interface& m_inner;
    std::function<void()> m_onExhausted;
    bool m_passEnded = false;
    bool m_exhausted = false;
};
