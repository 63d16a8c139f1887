#include "io/one_pass_source.h"

#include <utility>

OnePassSource::OnePassSource(queue_interface& inner, std::function<void()> onExhausted)
    : m_inner(inner), m_onExhausted(std::move(onExhausted))
{
}

int32_t OnePassSource::Read(uint8_t* buffer, int32_t count)
{
    if (m_exhausted)
        return 0;
    // A request for nothing says nothing about the end of the file.
    if (count <= 0)
        return m_inner.Read(buffer, count);
    if (!m_passEnded)
    {
        int32_t n = m_inner.Read(buffer, count);
        // A looping source comes back short exactly once per pass, with the
        // last bytes of the file (or with nothing when the file length is a
        // multiple of the request), and rewinds behind our back.
        if (n < count)
            m_passEnded = true;
        if (n > 0)
            return n;
    }
    m_exhausted = true;
    if (m_onExhausted)
        m_onExhausted();
    return 0;
}

int32_t OnePassSource::FourArgOp(uint32_t a, uint32_t b, uint32_t c, uint32_t d)
{
    return m_inner.FourArgOp(a, b, c, d);
}

int32_t OnePassSource::IntOp()
{
    return m_inner.IntOp();
}

void OnePassSource::OnRunStart()
{
    m_inner.OnRunStart();
}
