#include <algorithm>
#include <limits>

#include "bench/capacity_search.h"
#include "bench/ctrl_c.h"
#include "bench/modes.h"
#include "bench/number_text.h"
#include "bench/run_channels.h"
#include "platform/wide_text.h"

namespace {

// The slowest channel's rate and the worst lag behind its schedule.
struct Pacing
{
    double slowest = std::numeric_limits<double>::max();
    double worstLag = 0;
};

Pacing JudgePacing(const Channels& channels, const RunOutcome& outcome, double rate)
{
    Pacing pacing;
    for (const std::unique_ptr<Channel>& channel : channels)
    {
        const uint64_t shown = channel->framesAtStop;
        // A channel that has shown nothing yet is as late as the run is long.
        if (shown == 0)
        {
            pacing.slowest = 0;
            pacing.worstLag = std::max(pacing.worstLag, outcome.decoding);
            continue;
        }
        // Counted from the channel's first picture, as its schedule is: the
        // start-up before it is no part of the rate.
        const double showing = Seconds(outcome.ended - channel->firstFrameAt);
        pacing.slowest = std::min(pacing.slowest, shown > 1 ? Fps(shown - 1, showing) : 0.0);
        // Lag is measured as each picture comes, and at the end for the
        // picture that has not come yet: a channel that stopped delivering
        // falls behind by the clock all the same.
        const Clock::time_point nextDue = After(channel->firstFrameAt, static_cast<double>(shown) / rate);
        pacing.worstLag = std::max({pacing.worstLag, channel->worstLagSeconds, Seconds(outcome.ended - nextDue)});
    }
    return pacing;
}

// One trial: `count` channels paced to the rate. `failure` tells of a run
// that broke.
TrialOutcome RealtimeTrial(const Options& options, uint32_t count, ErrorLineWatch& errorLines, Report& report,
                           std::string& failure)
{
    Channels channels;
    const std::string cannotOpen = OpenChannels(options.stream, count, kSharedOpenMode, channels);
    if (!cannotOpen.empty())
    {
        report.Note(cannotOpen);
        failure = "cannot open the stream for " + std::to_string(count) + " channels";
        return TrialOutcome::Broken;
    }
    Wake wake;
    for (uint32_t i = 0; i < count; ++i)
        PrepareChannel(*channels[i], wake, options, i);
    Options quiet = options;
    quiet.quiet = true;
    ProgressLine progress(quiet, false);
    const double seconds = options.seconds > 0 ? options.seconds : kDefaultTrialSeconds;
    const RunOutcome outcome = RunChannels(channels, wake, options, seconds, progress, errorLines, report);

    const Pacing pacing = JudgePacing(channels, outcome, options.realtime);
    const bool holds = pacing.worstLag <= kAllowedLagSeconds && outcome.reason == StopReason::TimeLimit;
    report.Trial({count, options.realtime, outcome.decoding, holds, pacing.slowest, pacing.worstLag,
                  outcome.cpuDecoding});
    // A channel halted before its first picture did not hold the rate; its
    // answer to the halt is no failure of the run.
    const std::string passError = errorLines.FirstError(outcome.haltedBeforeAPicture);
    if (!passError.empty())
        failure = "the decode pass failed: " + passError;
    else if (outcome.reason == StopReason::StoppedByItself)
        failure = "a decode pass stopped by itself during the trial";
    else if (CtrlCPressed())
        failure = "Ctrl+C during the trial";
    if (!failure.empty())
        return TrialOutcome::Broken;
    return holds ? TrialOutcome::Held : TrialOutcome::NotHeld;
}

}  // namespace

int FindRealtimeCapacity(const Options& options, ErrorLineWatch& errorLines, Report& report)
{
    const uint32_t limit = options.channels != 0 ? options.channels : kMaxChannels;
    std::string failure;
    const Capacity capacity = SearchCapacity(
        limit, [&](uint32_t count) { return RealtimeTrial(options, count, errorLines, report, failure); });
    report.Capacity(platform::NarrowLossless(options.stream), options.realtime, capacity.held, limit,
                    capacity.everyCountHeld);
    std::vector<std::string> failures;
    if (!failure.empty())
        failures.push_back(failure);
    return report.Verdict(failures);
}
