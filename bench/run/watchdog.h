#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bench/report/report.h"

// Ends a run that waited too long for a picture: reports the stall and the
// verdict (the failures `earlier`, then the stall), then exits with code 1
// at once. The workers are neither halted nor joined: one stuck in a read
// or a synchronisation that never returns would hold the process for ever.
[[noreturn]] void EndStalledRun(Report& report, const StallFigures& stall,
                                const std::vector<std::string>& earlier = {});

// Ends the bench at once with `failure` as its verdict, after the failures
// `earlier`, leaving the workers where they are, as a stall does.
[[noreturn]] void EndRunNow(Report& report, const std::string& failure, std::vector<std::string> earlier = {});

// A wait for pipelines that no pipeline can make endless: it looks every
// 5 ms until the wait is over, and ends the run at once on a stall or on
// what the wait's owner cannot wait out (a Ctrl+C again).
class Watchdog
{
public:
    using FindStall = std::function<std::optional<StallFigures>()>;
    // The verdict that ends the bench at once, or nothing.
    using FindGiveUp = std::function<std::optional<std::string>()>;

    Watchdog(Report& report, FindStall stalled) : m_report(report), m_stalled(std::move(stalled)) {}

    // At every look, before the stall's: a progress line, a Ctrl+C to pass on.
    Watchdog& EachLook(std::function<void()> look)
    {
        m_look = std::move(look);
        return *this;
    }
    // Before a stall ends the run: a progress line to close.
    Watchdog& BeforeStallEnds(std::function<void()> close)
    {
        m_beforeStall = std::move(close);
        return *this;
    }
    Watchdog& GiveUpWhen(FindGiveUp giveUp)
    {
        m_giveUp = std::move(giveUp);
        return *this;
    }
    // Failures the run had before this wait (a decode pass that failed and
    // started a halt): a verdict that ends the bench lists them first.
    Watchdog& AfterFailures(std::vector<std::string> earlier)
    {
        m_earlier = std::move(earlier);
        return *this;
    }

    // Looks every 5 ms until `over` answers true.
    void WaitUntil(const std::function<bool()>& over) const;

private:
    Report& m_report;
    FindStall m_stalled;
    std::function<void()> m_look;
    std::function<void()> m_beforeStall;
    FindGiveUp m_giveUp;
    std::vector<std::string> m_earlier;
};
