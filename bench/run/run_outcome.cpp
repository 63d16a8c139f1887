/*
 * Maps a run's StopReason to its console text and its JSON name, and turns how a run or its decode
 * passes ended into the failure lines a verdict lists.
 */
#include "bench/run/run_outcome.h"

const char* StopReasonText(StopReason reason)
{
    switch (reason)
    {
    case StopReason::FrameCountReached: return "frame count reached";
    case StopReason::EndOfStream: return "end of the stream";
    case StopReason::TimeLimit: return "time limit";
    case StopReason::CtrlC: return "Ctrl+C";
    case StopReason::StoppedByItself: return "decode pass stopped by itself";
    }
    // Reached only for a value outside the five named reasons, which then shows as empty text.
    return "";
}

const char* StopReasonName(StopReason reason)
{
    switch (reason)
    {
    case StopReason::FrameCountReached: return "frame_count";
    case StopReason::EndOfStream: return "end_of_stream";
    case StopReason::TimeLimit: return "time_limit";
    case StopReason::CtrlC: return "ctrl_c";
    case StopReason::StoppedByItself: return "stopped_by_itself";
    }
    return "";
}

std::string NoPictureBefore(const RunOutcome& outcome)
{
    // Any reason but CtrlC reads as the time limit: CtrlC gives "no picture before the Ctrl+C",
    // TimeLimit gives "no picture before the time limit".
    return std::string("no picture before the ") + (outcome.reason == StopReason::CtrlC ? "Ctrl+C" : "time limit");
}

void AddPassFailures(const std::string& passError, bool stoppedByItself, std::vector<std::string>& failures)
{
    // A pass error wins: with both set, only the error line is added; with neither, nothing is.
    if (!passError.empty())
        failures.push_back("the decode pass failed: " + passError);
    else if (stoppedByItself)
        failures.push_back("the decode pass stopped by itself before the run was over");
}
