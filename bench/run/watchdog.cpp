/*
 * Ends the bench at once with a verdict and exit code, and runs a wait that polls every 5 ms,
 * ending the process instead of returning when a stall or a give-up answer appears.
 */
#include "bench/run/watchdog.h"

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "bench/input/media_input.h"
#include "bench/options.h"

void EndStalledRun(Report& report, const StallFigures& stall, const std::vector<std::string>& earlier)
{
    report.Stall(stall);
    EndRunNow(report, stall.Text(), earlier);
}

void EndRunNow(Report& report, const std::string& failure, std::vector<std::string> earlier)
{
    // `earlier` is taken by value, so the failure goes last without touching the caller's list.
    earlier.push_back(failure);
    report.Verdict(earlier);
    // std::_Exit does not flush streams, so the verdict is pushed out first.
    std::cout.flush();
    // Destructors do not run: the private copies of containers' video go here.
    RemoveScratchFoldersNow();
    std::_Exit(kExitFailed);
}

void Watchdog::WaitUntil(const std::function<bool()>& over) const
{
    // `over` is asked before any sleep: a wait already over returns without a look.
    while (!over())
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (m_look)
            m_look();
        // The stall is checked before the give-up answer; each ends the process, so at most one
        // fires.
        if (const std::optional<StallFigures> stall = m_stalled())
        {
            if (m_beforeStall)
                m_beforeStall();
            EndStalledRun(m_report, *stall, m_earlier);
        }
        if (m_giveUp)
            if (const std::optional<std::string> failure = m_giveUp())
                EndRunNow(m_report, *failure, m_earlier);
    }
}
