#pragma once

#include <string>
#include <vector>

#include "bench/run/clock.h"

// What ended a run of channels.
enum class StopReason
{
    FrameCountReached,
    EndOfStream,
    TimeLimit,
    CtrlC,
    StoppedByItself,  // a decode pass stopped before the run was over
};

// As the console shows it: "time limit".
const char* StopReasonText(StopReason reason);
// As the JSON records name it: "time_limit".
const char* StopReasonName(StopReason reason);

struct RunOutcome
{
    StopReason reason = StopReason::TimeLimit;
    double wall = 0;         // from the start to the last worker halted
    double decoding = 0;     // from the start to the end of the run, before the halts
    double cpu = 0;          // over `wall`
    double cpuDecoding = 0;  // over `decoding`
    double otherCpus = 0;    // CPUs' worth other processes took over `decoding`
    Clock::time_point start;
    Clock::time_point ended;  // the end of the run, before the halts
    // A channel had delivered no picture when it was halted.
    bool haltedBeforeAPicture = false;
};

// What ended a run before a channel's first picture, for the line that says so.
std::string NoPictureBefore(const RunOutcome& outcome);

// Why the run does not count, as far as the decode passes tell.
void AddPassFailures(const std::string& passError, bool stoppedByItself, std::vector<std::string>& failures);
