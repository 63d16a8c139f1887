#include "bench/run_channels.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "bench/ctrl_c.h"
#include "bench/media_input.h"
#include "bench/number_text.h"
#include "bench/process_figures.h"
#include "platform/console_control.h"
#include "platform/wide_text.h"

namespace {

// How long a halt may take before a further Ctrl+C ends the bench.
constexpr double kHaltPatienceSeconds = 1;

// The channel's counts as they stand: the lateness first read after the
// picture count, as the observer notes a picture before it counts it.
void TakeFiguresAtStop(Channel& channel)
{
    channel.framesAtStop = channel.delivered.load();
    channel.latePicturesAtStop = channel.latePictures.load();
    channel.worstLagAtStop = channel.worstLagSeconds.load();
}

bool AllDone(const Channels& channels)
{
    for (const std::unique_ptr<Channel>& channel : channels)
        if (!channel->frameTargetReached && !channel->inputExhausted)
            return false;
    return true;
}

bool AnyRunning(const Channels& channels)
{
    for (const std::unique_ptr<Channel>& channel : channels)
        if (channel->worker->IsRunning())
            return true;
    return false;
}

// A worker that ended its one pass drains and stops by itself while the
// others still decode: only one that stopped before then failed.
bool AnyStopped(const Channels& channels)
{
    for (const std::unique_ptr<Channel>& channel : channels)
        if (!channel->worker->IsRunning() && !channel->inputExhausted && !channel->frameTargetReached)
            return true;
    return false;
}

// Whether the run is over, and why. Under Wake::mutex.
std::optional<StopReason> StopNow(const Channels& channels, Clock::time_point now, Clock::time_point deadline)
{
    if (AllDone(channels))
        return channels.front()->frameTargetReached ? StopReason::FrameCountReached : StopReason::EndOfStream;
    if (now >= deadline)
        return StopReason::TimeLimit;
    if (CtrlCPressed())
        return StopReason::CtrlC;
    if (AnyStopped(channels))
        return StopReason::StoppedByItself;
    return std::nullopt;
}

// Reports the passes the first channel completed, each with its speed since
// the end of the one before.
class PassReporter
{
public:
    PassReporter(const Channel& channel, Clock::time_point start)
        : m_picturesPerPass(channel.passCheck ? channel.passCheck->PicturesPerPass() : 0), m_lastPassEnd(start)
    {
    }

    void Report(const std::vector<PassReport>& reports, ::Report& report)
    {
        for (const PassReport& pass : reports)
        {
            const double seconds = Seconds(pass.at - m_lastPassEnd);
            m_lastPassEnd = pass.at;
            if (pass.steady)
            {
                report.SteadyReference(*pass.steady);
                m_picturesPerPass = pass.steady->picturesPerPass;
                continue;
            }
            report.Pass(pass.end, seconds > 0 ? static_cast<double>(m_picturesPerPass) / seconds : 0.0);
        }
    }

    size_t PicturesPerPass() const { return m_picturesPerPass; }

private:
    size_t m_picturesPerPass;
    Clock::time_point m_lastPassEnd;
};

// A channel whose worker still runs and which has waited longer than the
// limit for its next picture; while halting, also longer than the limit
// since the halt was asked for.
std::optional<StallFigures> FindStall(const Channels& channels, const Options& options, size_t picturesPerPass,
                                      Clock::time_point now, ErrorLineWatch& errorLines,
                                      Clock::time_point haltedAt = Clock::time_point::min())
{
    for (size_t i = 0; i < channels.size(); ++i)
    {
        const Channel& channel = *channels[i];
        const Clock::time_point ready{Clock::duration(channel.readySince.load())};
        const double waited = Seconds(now - ready);
        // Once halted, a channel has the whole limit to answer the halt.
        if (Seconds(now - std::max(ready, haltedAt)) < options.stall || !channel.worker->IsRunning())
            continue;
        StallFigures stall;
        const uint64_t delivered = channel.delivered.load();
        stall.stream = platform::NarrowLossless(options.NameOf(channel.streamIndex));
        stall.waited = waited;
        stall.limit = options.stall;
        stall.lastReport = errorLines.LastLineOf(static_cast<uint32_t>(i + 1));
        if (channels.size() == 1 && options.channels == 0)
        {
            stall.phase = "loop";
            if (channel.passCheck && picturesPerPass != 0)
            {
                stall.pass = delivered / picturesPerPass + 1;
                stall.picture = delivered % picturesPerPass + 1;
            }
            else
                stall.picture = delivered + 1;
        }
        else
        {
            stall.phase = "channel";
            stall.channel = static_cast<uint32_t>(i + 1);
            stall.picture = delivered + 1;
        }
        return stall;
    }
    return std::nullopt;
}

// Asks every worker to stop at once, waking paced ones from their wait for
// the next picture's time, then waits for them all, the stall watch still
// on: halted one after another, the rest would go on decoding, unpaced,
// while each is joined.
void HaltAll(Channels& channels, const Options& options, size_t picturesPerPass, ErrorLineWatch& errorLines,
             Report& report)
{
    std::vector<H264DecoderThread*> workers;
    for (std::unique_ptr<Channel>& channel : channels)
    {
        {
            std::lock_guard<std::mutex> lock(channel->paceMutex);
            channel->halting.store(true);
        }
        channel->paceWake.notify_all();
        errorLines.HaltRequested();
        workers.push_back(channel->worker.get());
    }
    HaltWatched(workers, report, [&](Clock::time_point haltedAt) {
        return FindStall(channels, options, picturesPerPass, Clock::now(), errorLines, haltedAt);
    });
}

}  // namespace

void EndStalledRun(Report& report, const StallFigures& stall)
{
    report.Stall(stall);
    report.Verdict({stall.Text()});
    std::cout.flush();
    RemoveScratchFoldersNow();
    std::_Exit(kExitFailed);
}

void HaltWatched(const std::vector<H264DecoderThread*>& workers, Report& report, const HaltStallWatch& stalled)
{
    const Clock::time_point haltedAt = Clock::now();
    const uint32_t pressesBefore = CtrlCPresses();
    // A worker's Halt asks and joins in one call: a thread for each makes
    // the asks come together, and leaves this one free to watch.
    struct Halt
    {
        std::thread thread;
        std::atomic<bool> done{false};
    };
    std::vector<Halt> halts(workers.size());
    {
        platform::InterruptsKeptFromNewThreads ctrlCStaysOnThisThread;
        for (size_t i = 0; i < workers.size(); ++i)
        {
            H264DecoderThread& worker = *workers[i];
            std::atomic<bool>& done = halts[i].done;
            try
            {
                halts[i].thread = std::thread([&worker, &done] {
                    worker.Halt();
                    done.store(true);
                });
            }
            catch (const std::system_error&)
            {
                worker.Halt();
                done.store(true);
            }
        }
    }
    auto allDone = [&halts] {
        return std::all_of(halts.begin(), halts.end(), [](const Halt& halt) { return halt.done.load(); });
    };
    while (!allDone())
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (const std::optional<StallFigures> stall = stalled(haltedAt))
            EndStalledRun(report, *stall);
        // Not for a Ctrl+C that ended the run: one more, or two in all. A
        // halt that answers within a second is let finish: a soak repeats
        // to the bench the Ctrl+C its process group had already had.
        const uint32_t presses = CtrlCPresses();
        if ((presses > pressesBefore || presses >= 2) && Seconds(Clock::now() - haltedAt) >= kHaltPatienceSeconds)
        {
            // The workers that do not answer stay where they are, as a stall
            // leaves them: joining them could hold the process for ever.
            report.Verdict({"Ctrl+C again while halting: a pipeline had not stopped "
                            + Fixed(Seconds(Clock::now() - haltedAt), 1) + " s after the halt was asked for"});
            std::cout.flush();
            RemoveScratchFoldersNow();
            std::_Exit(kExitFailed);
        }
    }
    for (Halt& halt : halts)
        if (halt.thread.joinable())
            halt.thread.join();
}

RunOutcome RunChannels(Channels& channels, Wake& wake, const Options& options, double seconds,
                       ProgressLine& progress, ErrorLineWatch& errorLines, Report& report)
{
    RunOutcome outcome;
    errorLines.StartRun();
    const double cpuBefore = ProcessCpuSeconds();
    OtherCpus otherOverRun;
    OtherCpus otherOverSample;
    const Clock::time_point start = Clock::now();
    outcome.start = start;
    const Clock::time_point deadline = seconds > 0 ? After(start, seconds) : Clock::time_point::max();
    for (std::unique_ptr<Channel>& channel : channels)
    {
        channel->scheduleStart = start;
        channel->readySince.store(Clock::now().time_since_epoch().count());
        StartWorker(*channel->worker);
    }

    Channel& first = *channels.front();
    PassReporter passes(first, start);
    uint64_t samples = 0;
    Clock::time_point nextSample = options.interval > 0 ? After(start, options.interval) : Clock::time_point::max();
    Clock::time_point nextProgress = start + std::chrono::seconds(1);
    {
        std::unique_lock<std::mutex> lock(wake.mutex);
        std::optional<StopReason> stop;
        while (!stop)
        {
            // The Ctrl+C latch and the end of a pass that stops by itself
            // cannot notify: look at them a few times a second.
            Clock::time_point wakeAt = std::min(nextProgress, Clock::now() + std::chrono::milliseconds(100));
            wakeAt = std::min({wakeAt, deadline, nextSample});
            wake.cv.wait_until(lock, wakeAt, [&] { return AllDone(channels) || !first.passReports.empty(); });
            if (!first.passReports.empty())
            {
                std::vector<PassReport> reports;
                reports.swap(first.passReports);
                lock.unlock();
                passes.Report(reports, report);
                lock.lock();
            }

            const Clock::time_point now = Clock::now();
            stop = StopNow(channels, now, deadline);
            if (!stop)
            {
                if (const std::optional<StallFigures> stall =
                        FindStall(channels, options, passes.PicturesPerPass(), now, errorLines))
                {
                    lock.unlock();
                    progress.Close();
                    EndStalledRun(report, *stall);
                }
            }
            if (stop || (now < nextSample && now < nextProgress))
                continue;
            lock.unlock();
            if (now >= nextSample)
            {
                // Each channel's count read once: the total is their sum.
                std::vector<uint64_t> perChannel;
                uint64_t frames = 0;
                for (const std::unique_ptr<Channel>& channel : channels)
                {
                    perChannel.push_back(channel->delivered.load());
                    frames += perChannel.back();
                }
                if (channels.size() == 1)
                    perChannel.clear();
                report.Sample(Seconds(now - start), frames, ResidentKib(), ProcessCpuSeconds() - cpuBefore,
                              otherOverSample.Lap(), perChannel);
                // On the grid from the start, so that late wake-ups do not
                // stretch the intervals.
                while (nextSample <= now)
                    nextSample = After(start, options.interval * static_cast<double>(++samples + 1));
            }
            if (now >= nextProgress)
            {
                progress.Show(TotalDelivered(channels), Seconds(now - start));
                nextProgress += std::chrono::seconds(1);
                if (nextProgress < now)
                    nextProgress = now + std::chrono::seconds(1);
            }
            lock.lock();
        }
        outcome.reason = *stop;
    }

    // After its one pass a worker drains the decoder and stops by itself:
    // a halt now would cut the drain short and lose its last pictures.
    if (AllDone(channels) && !first.frameTargetReached)
    {
        while (AnyRunning(channels) && !CtrlCPressed())
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (const std::optional<StallFigures> stall =
                    FindStall(channels, options, passes.PicturesPerPass(), Clock::now(), errorLines))
            {
                progress.Close();
                EndStalledRun(report, *stall);
            }
        }
    }
    // Every figure of the run up to here is taken at one moment.
    outcome.ended = Clock::now();
    outcome.decoding = Seconds(outcome.ended - start);
    outcome.cpuDecoding = ProcessCpuSeconds() - cpuBefore;
    outcome.otherCpus = otherOverRun.SinceLap();
    for (std::unique_ptr<Channel>& channel : channels)
    {
        TakeFiguresAtStop(*channel);
        if (channel->framesAtStop == 0 && channel->worker->IsRunning())
            outcome.haltedBeforeAPicture = true;
    }
    progress.Close();
    HaltAll(channels, options, passes.PicturesPerPass(), errorLines, report);
    outcome.wall = Seconds(Clock::now() - start);
    outcome.cpu = ProcessCpuSeconds() - cpuBefore;
    // A run that ended with its passes or its frame targets lets each
    // worker deliver what it still holds: those frames count.
    if (AllDone(channels))
    {
        for (std::unique_ptr<Channel>& channel : channels)
            TakeFiguresAtStop(*channel);
        outcome.decoding = outcome.wall;
        outcome.cpuDecoding = outcome.cpu;
    }
    // Passes completed between the last look and the halt.
    std::vector<PassReport> reports;
    {
        std::lock_guard<std::mutex> lock(wake.mutex);
        reports.swap(first.passReports);
    }
    passes.Report(reports, report);
    return outcome;
}
