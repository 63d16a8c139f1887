#include <algorithm>
#include <cmath>
#include <limits>

#include "bench/input/process_figures.h"
#include "bench/report/number_text.h"
#include "bench/run/capacity_search.h"
#include "bench/run/ctrl_c.h"
#include "bench/run/modes.h"
#include "bench/run/run_channels.h"
#include "platform/wide_text.h"

namespace {

// The slowest channel's rate, the worst lag behind its schedule, and
// whether every channel showed every picture in time.
struct Pacing
{
    double slowest = std::numeric_limits<double>::max();
    double worstLag = 0;
    bool everyPictureInTime = true;
    uint64_t picturesDue = 0;    // whose turn came before the end, all channels
    uint64_t picturesShown = 0;  // of them, those delivered
    std::vector<double> streamSlowest;  // each stream's slowest channel
};

// Each channel judged on the trial's clock from the trial's start, the
// start of every channel's schedule. A viewer behind a playout buffer of the
// allowed lag plays picture n at the start + the lag + (n - 1) / rate: a
// channel's rate is the pictures that came in time for that, over the time
// from the first one's turn to the end of the trial. The last picture's
// turn may run past the end, and only its part within counts, so no channel
// is faster than its pace; one that held it shows the rate exactly, and any
// picture late or missing shows as less.
Pacing JudgePacing(const Channels& channels, const RunOutcome& outcome, size_t streams)
{
    Pacing pacing;
    pacing.streamSlowest.assign(streams, std::numeric_limits<double>::max());
    const double playing = outcome.decoding - kAllowedLagSeconds;
    for (const std::unique_ptr<Channel>& channel : channels)
    {
        const double rate = channel->paceRate;
        // The pictures whose turn to play came before the end.
        const uint64_t turns = playing < 0 ? 0 : static_cast<uint64_t>(std::floor(playing * rate)) + 1;
        const uint64_t came = std::min(channel->framesAtStop, turns);
        pacing.picturesDue += turns;
        pacing.picturesShown += came;
        const uint64_t inTime = came - std::min(came, channel->latePicturesAtStop);
        pacing.everyPictureInTime = pacing.everyPictureInTime && inTime == turns;
        const double worth = std::min(static_cast<double>(inTime), playing * rate);
        const double fps = playing > 0 ? worth / playing : 0.0;
        pacing.slowest = std::min(pacing.slowest, fps);
        double& streamSlowest = pacing.streamSlowest[channel->streamIndex];
        streamSlowest = std::min(streamSlowest, fps);
        // Lag is measured as each picture comes, and at the end for the
        // picture that has not come yet: a channel that stopped delivering
        // falls behind by the clock all the same.
        const Clock::time_point nextDue =
            After(outcome.start, static_cast<double>(channel->framesAtStop) / rate);
        pacing.worstLag = std::max({pacing.worstLag, channel->worstLagAtStop, Seconds(outcome.ended - nextDue)});
    }
    return pacing;
}

// One trial: `count` channels paced to the rate. `failure` tells of a run
// that broke.
TrialOutcome RealtimeTrial(const Options& options, const std::vector<StreamFiguresLine>& streams, uint32_t count,
                           uint32_t retry, ErrorLineWatch& errorLines, Report& report, std::string& failure,
                           std::string& notJudged)
{
    if (retry > 0)
        report.TrialRetried(count, retry, kNotJudgedRetries);
    Channels channels;
    const std::string cannotOpen = OpenChannels(options.streams, count, kSharedOpenMode, channels);
    if (!cannotOpen.empty())
    {
        report.Note(cannotOpen);
        failure = "cannot open the stream for " + std::to_string(count) + " channels";
        return TrialOutcome::Broken;
    }
    Wake wake;
    for (uint32_t i = 0; i < count; ++i)
    {
        Channel& channel = *channels[i];
        channel.paceRate = options.realtime > 0 ? options.realtime : streams[channel.streamIndex].rate;
        PrepareChannel(channel, wake, options, i);
    }
    Options quiet = options;
    quiet.quiet = true;
    ProgressLine progress(quiet, false);
    const double seconds = options.seconds > 0 ? options.seconds : kDefaultTrialSeconds;
    const RunOutcome outcome =
        RunChannels(channels, wake, options, seconds, progress, errorLines, report, TrialNumber{count, retry});

    // A channel halted before its first picture did not hold the rate; its
    // answer to the halt is no failure of the run.
    const std::string passError = errorLines.FirstError(outcome.haltedBeforeAPicture);
    // Cut short, the trial's figures up to then say nothing of the rate:
    // neither held nor not.
    std::string cutShort;
    if (!passError.empty())
        cutShort = "the decode pass failed: " + passError;
    else if (outcome.reason == StopReason::StoppedByItself)
        cutShort = "a decode pass stopped by itself during the trial";
    else if (CtrlCPressed())
        cutShort = "Ctrl+C";

    const Pacing pacing = JudgePacing(channels, outcome, streams.size());
    // Both say the same but for rounding at the edges: every picture in
    // time for the playout buffer, and none behind by more than it.
    const bool holds = pacing.everyPictureInTime && pacing.worstLag <= kAllowedLagSeconds
        && outcome.reason == StopReason::TimeLimit && cutShort.empty();
    // A trial that held despite the load held; one that did not is judged
    // only when the load cannot account for it.
    // Only the CPUs the bench may use: load elsewhere takes nothing from it.
    const double machineCpus = static_cast<double>(UsableCpus());
    const bool spoiled = !holds && outcome.reason == StopReason::TimeLimit && cutShort.empty()
        && LoadAccountsForFailure({machineCpus, outcome.decoding > 0 ? outcome.cpuDecoding / outcome.decoding : 0,
                                   outcome.otherCpus, static_cast<double>(pacing.picturesDue),
                                   static_cast<double>(pacing.picturesShown)});
    notJudged = spoiled ? "other processes took " + Fixed(outcome.otherCpus, 2) + " of the "
            + std::to_string(UsableCpus()) + (UsableCpus() < MachineCpus() ? " CPUs it may use" : " CPUs")
            + ", which could account for it"
                        : "";
    TrialFigures trial{count, options.realtime, outcome.decoding, holds,
                       outcome.reason == StopReason::CtrlC, cutShort, pacing.slowest, pacing.worstLag,
                       outcome.cpuDecoding, outcome.otherCpus, notJudged, retry, {}, {}};
    // A stream with no channel in this trial has no slowest one.
    for (size_t i = 0; streams.size() > 1 && i < streams.size(); ++i)
    {
        if (i >= count)
            break;
        trial.streamNames.push_back(streams[i].name);
        trial.streamSlowestFps.push_back(pacing.streamSlowest[i]);
    }
    report.Trial(trial);
    if (!cutShort.empty())
    {
        failure = cutShort == "Ctrl+C" ? "Ctrl+C during the trial" : cutShort;
        return TrialOutcome::Broken;
    }
    return holds ? TrialOutcome::Held : spoiled ? TrialOutcome::NotJudged : TrialOutcome::NotHeld;
}

}  // namespace

std::string RefuseRealtimeRates(const Options& options, const std::vector<StreamFiguresLine>& streams)
{
    if (!options.realtimeOwnRates)
        return "";
    // Each channel runs at its stream's rate: the trial must be long
    // enough for the slowest of them.
    double slowest = std::numeric_limits<double>::max();
    for (const StreamFiguresLine& stream : streams)
    {
        if (stream.rate <= 0)
            return stream.name + " gives no frame rate in its timing information (VUI): give the rate, --realtime R";
        slowest = std::min(slowest, stream.rate);
    }
    const double trial = options.seconds > 0 ? options.seconds : kDefaultTrialSeconds;
    if (trial < kMinTrialSeconds || trial * slowest < kMinTrialPictures)
        return "--realtime trials need at least " + Shortest(kMinTrialSeconds) + " s and "
            + Shortest(kMinTrialPictures) + " pictures of the rate to judge a channel; " + Shortest(trial) + " s at "
            + Shortest(slowest) + " fps is too short";
    return "";
}

int FindRealtimeCapacity(const Options& options, const std::vector<StreamFiguresLine>& streams,
                         const StreamsUnread& unread, ErrorLineWatch& errorLines, Report& report)
{
    if (streams.size() != options.streams.size())
        return ReportUnread(unread, report);
    if (options.streams.size() > 1 || options.realtimeOwnRates)
        report.Streams(streams);
    const uint32_t limit = options.channels != 0 ? options.channels : kMaxChannels;
    std::string failure;
    std::string notJudged;
    const Capacity capacity = SearchCapacity(limit, [&](uint32_t count, uint32_t retry) {
        return RealtimeTrial(options, streams, count, retry, errorLines, report, failure, notJudged);
    });
    // Still spoiled after its retries, a count ends the search unanswered:
    // the run did not find the capacity, so it does not pass.
    const std::string unjudged = capacity.notJudgedAt == 0 ? ""
        : "the capacity could not be judged on a busy machine: " + std::to_string(kNotJudgedRetries + 1)
            + " trials of " + std::to_string(capacity.notJudgedAt)
            + (capacity.notJudgedAt == 1 ? " channel" : " channels") + " were not judged, the last as "
            + notJudged + "; run it when the machine is quieter";
    CapacityFigures figures{StreamsText(options), options.realtime, capacity.held, limit, capacity.everyCountHeld,
                            !capacity.broken && capacity.notJudgedAt == 0, unjudged, 0, {}, {}};
    // Channel i decodes stream i mod their count.
    std::vector<uint64_t> heldByStream(streams.size(), 0);
    for (uint32_t i = 0; i < capacity.held; ++i)
        ++heldByStream[i % streams.size()];
    for (size_t i = 0; i < streams.size(); ++i)
    {
        const double rate = options.realtime > 0 ? options.realtime : streams[i].rate;
        figures.megapixelsPerSecond += static_cast<double>(heldByStream[i]) * streams[i].Megapixels() * rate;
    }
    if (streams.size() > 1)
    {
        for (const StreamFiguresLine& stream : streams)
            figures.streamNames.push_back(stream.name);
        figures.heldByStream = heldByStream;
    }
    report.Capacity(figures);
    std::vector<std::string> failures;
    if (!failure.empty())
        failures.push_back(failure);
    if (!unjudged.empty())
        failures.push_back(unjudged);
    return report.Verdict(failures);
}
