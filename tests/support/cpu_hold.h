#pragma once

#include <sched.h>

namespace testing_support {

// Holds the calling thread to at most `cpus` of the CPUs it may use while
// it lives (threads it starts meanwhile inherit that). The runtime sizes
// its decoding threads from this mask when a decoder opens.
class CpuHold
{
public:
    explicit CpuHold(int cpus)
    {
        if (::sched_getaffinity(0, sizeof m_saved, &m_saved) != 0)
            return;
        if (CPU_COUNT(&m_saved) <= cpus)
        {
            m_held = true;  // already within the bound: nothing to restore
            return;
        }
        cpu_set_t fewer;
        CPU_ZERO(&fewer);
        for (int cpu = 0; cpu < CPU_SETSIZE && CPU_COUNT(&fewer) < cpus; ++cpu)
            if (CPU_ISSET(cpu, &m_saved))
                CPU_SET(cpu, &fewer);
        m_held = m_restore = ::sched_setaffinity(0, sizeof fewer, &fewer) == 0;
    }
    ~CpuHold()
    {
        if (m_restore)
            ::sched_setaffinity(0, sizeof m_saved, &m_saved);
    }
    CpuHold(const CpuHold&) = delete;
    CpuHold& operator=(const CpuHold&) = delete;

    bool Held() const { return m_held; }

private:
    cpu_set_t m_saved{};
    bool m_held = false;
    bool m_restore = false;
};

}  // namespace testing_support
