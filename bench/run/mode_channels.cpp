#include <unistd.h>

#include <algorithm>

#include "bench/check/direct_decode.h"
#include "bench/input/process_figures.h"
#include "bench/run/ctrl_c.h"
#include "bench/run/modes.h"
#include "bench/run/run_channels.h"
#include "platform/wide_text.h"

std::string StreamsText(const Options& options)
{
    // The files as the user named them, not the private copies decoded.
    std::string text;
    for (const std::wstring& name : options.streamNames)
        text += (text.empty() ? "" : " ") + platform::NarrowLossless(name);
    return text;
}

bool ReadStreamHeaders(const Options& options, std::vector<StreamFiguresLine>& streams, StreamsUnread& unread)
{
    for (size_t i = 0; i < options.streams.size(); ++i)
    {
        const std::wstring& path = options.streams[i];
        const std::string name = platform::NarrowLossless(options.NameOf(static_cast<uint32_t>(i)));
        StreamFacts facts;
        std::string problem;
        // Before the run and its watch: a stream without a header is read to
        // its end, however long, unless Ctrl+C ends the reading.
        if (!ProbeStream(path, CtrlCPressed, facts, problem))
        {
            unread.ctrlC = CtrlCPressed();
            unread.text = unread.ctrlC ? "Ctrl+C during the read of the stream headers, at " + name
                                       : name + ": " + problem;
            return false;
        }
        streams.push_back({name.substr(name.rfind('/') + 1), facts.width, facts.height, facts.Rate()});
    }
    return true;
}

int ReportUnread(const StreamsUnread& unread, Report& report)
{
    return unread.ctrlC ? report.Verdict({unread.text}) : report.CannotRun(unread.text);
}

bool DescribeStreams(const Options& options, std::vector<StreamFiguresLine>& streams, Report& report, int& exitCode)
{
    StreamsUnread unread;
    if (ReadStreamHeaders(options, streams, unread))
        return true;
    exitCode = ReportUnread(unread, report);
    return false;
}

int RunManyChannels(const Options& options, ErrorLineWatch& errorLines, Report& report)
{
    Channels channels;
    const std::string cannotOpen = OpenChannels(options.streams, options.channels, kSharedOpenMode, channels);
    if (!cannotOpen.empty())
        return report.CannotRun(cannotOpen);
    std::vector<StreamFiguresLine> streams;
    int unread = kExitFailed;
    if (!DescribeStreams(options, streams, report, unread))
        return unread;
    Wake wake;
    for (uint32_t i = 0; i < channels.size(); ++i)
        PrepareChannel(*channels[i], wake, options, i);
    ProgressLine progress(options, isatty(STDOUT_FILENO) == 1);
    // Streams of one rate: the line says how many times real time each
    // channel decodes on average.
    if (std::all_of(streams.begin(), streams.end(), [&](const StreamFiguresLine& s) { return s.rate == streams[0].rate; }))
        progress.SetStreamRate(streams[0].rate, channels.size());
    const RunOutcome outcome = RunChannels(channels, wake, options, options.seconds, progress, errorLines, report);

    // Frames, time and CPU over the same window, up to the end of the run:
    // the halts that follow are not decoding time.
    ChannelsFigures figures{StreamsText(options), outcome.reason, {}, {}, {}, {}, {}, outcome.decoding,
                            outcome.cpuDecoding, 0};
    if (streams.size() > 1)
        figures.mix = streams;
    std::vector<std::string> failures;
    for (size_t i = 0; i < channels.size(); ++i)
    {
        const uint64_t frames = channels[i]->framesAtStop;
        figures.frames.push_back(frames);
        // A channel whose one pass ended before the others is judged over
        // its own time, to its last picture, not the slowest one's.
        const Clock::time_point last{Clock::duration(channels[i]->lastFrameAt.load())};
        const bool endedEarly = channels[i]->inputExhausted && frames != 0 && last < outcome.ended;
        figures.channelSeconds.push_back(endedEarly ? Seconds(last - outcome.start) : outcome.decoding);
        figures.streams.push_back(streams[channels[i]->streamIndex]);
        figures.streamOf.push_back(channels[i]->streamIndex);
        if (frames == 0 && outcome.haltedBeforeAPicture)
            failures.push_back("channel " + std::to_string(i + 1) + ": " + NoPictureBefore(outcome));
        else if (frames < std::max<uint64_t>(options.frames, 1))
            failures.push_back("channel " + std::to_string(i + 1) + " delivered only " + std::to_string(frames)
                               + " frames");
    }
    figures.peakMib = PeakResidentMib();
    report.ManyChannels(figures);
    AddPassFailures(errorLines.FirstError(outcome.haltedBeforeAPicture),
                    outcome.reason == StopReason::StoppedByItself, failures);
    return report.Verdict(failures);
}
